#include "daemon/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>

#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/session_build.hpp"
#include "platform/thread.hpp"
#include "store/home.hpp"

namespace kav::daemon {

namespace {

// The id names a folder under the home: anything but one plain name is refused before it reaches
// the file system or the hub.
std::expected<DigestReq, IoError> read_request(const Frame& frame) {
  auto req = frame.payload_as<DigestReq>();
  if (!req) return std::unexpected(req.error());
  if (!store::is_plain_folder_name(req->id)) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_data, "session id must be one plain folder name"));
  }
  return req;
}

std::expected<void, IoError> answer_snapshot(platform::ByteStream& stream, DigestHub& hub,
                                             const Projector& project, const DigestReq& req) {
  auto published = hub.publish(req.id, project(req.id, req.over));
  // The reply of this version is written once, by the hub; only a reply that could not be
  // written is written again here, for its error.
  if (!published.encoded->reply.empty()) return send_frame_bytes(stream, published.encoded->reply);
  DigestResult result;
  result.version = published.version;
  if (published.version != 0 || !published.digest.turns.empty()) {
    result.digest = std::move(published.digest);
  }
  return send_frame(stream, result_kind, result);
}

// How often a relay with nothing to send looks whether its peer has gone.
constexpr auto peer_check_interval = std::chrono::milliseconds{500};

// The connection's last state: reads nothing more from the peer (what it sends is dropped) and
// ends when the peer goes or stops taking deltas, or the hub lets go of the channel.
std::expected<void, IoError> relay(platform::ByteStream& stream, DigestHub& hub,
                                   const Projector& project, const DigestReq& req) {
  hub.publish(req.id, project(req.id, req.over));
  Subscription sub = hub.subscribe(req.id);
  if (sub.version >= req.from_version) {
    const std::string first = delta_frame(*sub.encoded, 0);
    auto sent = first.empty()
                    ? send_frame(stream, delta_kind, DigestUpdate{sub.version, 0, sub.digest.turns})
                    : send_frame_bytes(stream, first);
    if (!sent) return sent;
  }
  for (;;) {
    auto delta = sub.updates.receive_for(peer_check_interval);
    if (!delta && delta.error() == ReceiveError::timed_out) {
      // A peer that has gone ends the relay now, not at the session's next change.
      if (auto closed = stream.peer_closed(); !closed || *closed) return {};
      continue;
    }
    if (!delta) return {};
    if ((*delta)->version <= req.from_version) continue;
    const std::string& frame = (*delta)->frame;
    if (frame.empty() || !send_frame_bytes(stream, frame)) return {};
  }
}

}  // namespace

std::expected<void, IoError> handle_connection(platform::ByteStream& stream, DigestHub& hub,
                                               const Projector& project,
                                               const ConnectionLimits& limits) {
  {
    DeadlineStream greeting(stream, limits.hello, "no hello within the time limit");
    if (auto hello = read_hello(greeting, Role::brain); !hello) {
      return std::unexpected(hello.error());
    }
  }
  if (auto idle = stream.set_time_limits(std::chrono::milliseconds{0}, limits.write); !idle) {
    return idle;
  }
  Frame frame;  // one for the connection: requests after the first allocate nothing to be read
  for (;;) {
    // The peer went, or sent what is not a frame, or announced more than a request can hold: end
    // quietly.
    if (!receive_frame(stream, frame, max_request_body)) return {};
    const std::string_view kind = frame.kind;
    if (kind != snapshot_kind && kind != reproject_kind && kind != subscribe_kind) continue;
    auto req = read_request(frame);
    if (!req) return std::unexpected(req.error());
    if (kind == snapshot_kind) {
      if (auto sent = answer_snapshot(stream, hub, project, *req); !sent) return sent;
    } else if (kind == reproject_kind) {
      hub.publish(req->id, project(req->id, req->over));
    } else {
      return relay(stream, hub, project, *req);
    }
  }
}

namespace {

// What serve shares with the threads of its connections, which may outlive it.
struct Serving {
  std::shared_ptr<DigestHub> hub;
  Projector project;
  std::atomic<std::size_t> connections{0};  // served now
};

// Counts one connection as served for as long as it is held: by its thread, or by a thread start
// that failed, which closes the connection as it gives up.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Serving> serving) : serving_(std::move(serving)) {
    serving_->connections.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (serving_) serving_->connections.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<Serving> serving_;
};

// A shortage (descriptors, memory, threads) passes as connections end: accepting waits a little
// longer after each failure in a row, and no longer than this.
constexpr auto first_pause = std::chrono::milliseconds{5};
constexpr auto longest_pause = std::chrono::milliseconds{1'000};

}  // namespace

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub) {
  return serve(endpoint, std::move(hub), project_session);
}

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, Projector project) {
  auto listener = platform::listen(endpoint);
  if (!listener) return listener.error();
  auto serving = std::make_shared<Serving>(std::move(hub), std::move(project));
  auto pause = std::chrono::milliseconds{0};
  const auto wait_out_shortage = [&] {
    pause = std::clamp(pause * 2, first_pause, longest_pause);
    std::this_thread::sleep_for(pause);
  };
  for (;;) {
    auto stream = listener->accept();
    if (!stream) {
      if (!platform::LocalListener::is_temporary(stream.error())) return stream.error();
      wait_out_shortage();
      continue;
    }
    // One more than the server takes is closed unanswered.
    if (serving->connections.load(std::memory_order_relaxed) >= max_connections) continue;
    auto started = platform::start_detached(
        [slot = ConnectionSlot(serving), serving, stream = std::move(*stream)]() mutable {
          (void)handle_connection(stream, *serving->hub, serving->project);
        });
    if (started) {
      pause = std::chrono::milliseconds{0};
    } else {
      wait_out_shortage();  // the connection is closed
    }
  }
}

}  // namespace kav::daemon
