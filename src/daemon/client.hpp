#pragma once

// The client side of the digest protocol. Each request opens its own connection and closes it
// when it returns; every call blocks its thread with no time limit of its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "common/io_error.hpp"
#include "daemon/payloads.hpp"
#include "platform/local_socket.hpp"
#include "term/digest.hpp"

namespace kav::daemon {

// Connects to the hub's endpoint and greets it as a brain. The hub does not answer the greeting.
std::expected<platform::LocalStream, IoError> connect_hub(std::string_view endpoint);

// The session's current digest and its version, or none while the hub holds no digest for it.
std::expected<std::optional<std::pair<term::Digest, std::uint64_t>>, IoError> request_snapshot(
    std::string_view endpoint, std::string_view session_id);

// Asks the hub to rebuild the session's digest. Success means only that the request was sent.
std::expected<void, IoError> request_reproject(std::string_view endpoint,
                                               std::string_view session_id);

// Returns true to keep reading, false to stop.
using UpdateCallback = std::function<bool(const DigestUpdate&)>;

// Hands each delta of the session, newer than `from_version`, to `on_update` until it returns
// false or the connection ends (both success). Only a delta that cannot be read is an error.
std::expected<void, IoError> request_subscribe(std::string_view endpoint,
                                               std::string_view session_id,
                                               std::uint64_t from_version,
                                               const UpdateCallback& on_update);

}  // namespace kav::daemon
