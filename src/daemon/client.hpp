#pragma once

// The client side of the digest protocol. Each request opens its own connection and closes it
// when it returns. Once connected, a call has one limit, ClientLimits::reply, for sending its
// request and receiving the hub's answer together; only the wait for a subscription's later
// deltas, which come when the session changes, has no limit.
//
// What a caller can count on: a call never fails as timed_out before its limit has passed, however
// the hub trickles its bytes in or out. It may end a little after: Linux lets a wait run late by a
// thousandth of its length, at most 100 ms, Windows by up to a timer tick (15.6 ms), and a busy
// machine by as long as the thread waits for a processor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "common/io_error.hpp"
#include "daemon/payloads.hpp"
#include "daemon/session_build.hpp"
#include "platform/local_socket.hpp"
#include "term/digest.hpp"

namespace kav::daemon {

// The longest a sound hub takes to answer a request, from its sending to the reply's last byte:
// - its own build: the extractor runs once per run of the session's chain, at most chain_length
//   runs of at most extractor_timeout each, and a second more each to drain their output: 155 s;
// - the builds ahead of it: at most hardware_concurrency() run at once and later ones wait in
//   line. Only max_connections bounds the line (on 8 processors 128 rounds of builds, five and a
//   half hours), which no caller would wait out: a request is given one full round of builds
//   ahead of it, another 155 s;
// - reading the files, projecting and writing the reply: a minute.
// Six minutes and ten seconds in all.
inline constexpr std::chrono::milliseconds reply_limit =
    2 * static_cast<int>(chain_length) * (extractor_timeout + std::chrono::seconds{1}) +
    std::chrono::minutes{1};

struct ClientLimits {
  // For the whole call once connected: sending the request and the hub's answer together (a
  // subscription's first delta, from version 0). Zero is no limit, and so is a limit too large
  // for the clock to count to (milliseconds::max(), say). Past it the call fails as
  // timed_out and the connection is closed.
  std::chrono::milliseconds reply = reply_limit;
};

// Connects to the hub's endpoint and greets it as a brain. The hub does not answer the greeting.
std::expected<platform::LocalStream, IoError> connect_hub(std::string_view endpoint);

// The session's current digest and its version, or none while the hub holds no digest for it.
std::expected<std::optional<std::pair<term::Digest, std::uint64_t>>, IoError> request_snapshot(
    std::string_view endpoint, std::string_view session_id, const ClientLimits& limits = {});

// Asks the hub to rebuild the session's digest. Success means only that the request was sent.
std::expected<void, IoError> request_reproject(std::string_view endpoint,
                                               std::string_view session_id,
                                               const ClientLimits& limits = {});

// Returns true to keep reading, false to stop.
using UpdateCallback = std::function<bool(const DigestUpdate&)>;

// Hands each delta of the session, newer than `from_version`, to `on_update` until it returns
// false or the connection ends (both success). From version 0 the first delta is the hub's answer
// and comes within the call's limit, or the call fails as timed_out; from a later version the hub
// may have nothing to send until the session changes, so no delta has a limit. Otherwise only a
// delta that cannot be read is an error.
std::expected<void, IoError> request_subscribe(std::string_view endpoint,
                                               std::string_view session_id,
                                               std::uint64_t from_version,
                                               const UpdateCallback& on_update,
                                               const ClientLimits& limits = {});

}  // namespace kav::daemon
