#pragma once

// Puts a DigestHub on a local-socket endpoint: each connection served on a thread of its own while
// it lasts, with snapshot, re-projection and subscription requests answered from a fresh
// projection of the session.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/io_error.hpp"
#include "daemon/hub.hpp"
#include "daemon/payloads.hpp"
#include "platform/local_socket.hpp"
#include "term/digest.hpp"

namespace kav::daemon {

// Builds a session's current digest; never fails. The server's is project_session.
using Projector =
    std::function<term::Digest(std::string_view session_id, const DigestOverride& over)>;

// How long a peer may hold its connection's thread without doing its part: its whole greeting must
// arrive within `hello` of the connection's start, and a reply or delta being written must be
// taken within `write`. A connection waiting between requests stays open.
struct ConnectionLimits {
  std::chrono::milliseconds hello{10'000};
  std::chrono::milliseconds write{10'000};
};

// How many connections are served at once; one more is closed at once, without a reply.
inline constexpr std::size_t max_connections = 1'024;

// Listens on `endpoint` and accepts on the calling thread, serving each connection on a detached
// thread of its own. A shortage of descriptors, memory or threads is waited out, with a pause that
// grows up to 1 s; a connection taken while no thread starts is closed. Returns only when
// listening or accepting fails for good, with that error; the listener is closed then, and
// connections already started go on.
IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub);
IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, Projector project);

// One connection: the hello of a brain, then requests until the peer goes or a request is
// refused; a frame announced longer than max_request_body ends it unread. A subscription relays the
// session's deltas until the peer or the channel goes. Success when the connection ended the
// ordinary way; the error of a refused hello or request.
std::expected<void, IoError> handle_connection(platform::ByteStream& stream, DigestHub& hub,
                                               const Projector& project,
                                               const ConnectionLimits& limits = {});

}  // namespace kav::daemon
