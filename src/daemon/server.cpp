#include "daemon/server.hpp"

#include <optional>
#include <utility>

#include "common/thread.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/session_build.hpp"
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

// The connection's last state: reads nothing more from the peer and ends when the peer stops
// taking deltas or the hub lets go of the channel.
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
    auto delta = sub.updates.receive();
    if (!delta) return {};
    if ((*delta)->update.version <= req.from_version) continue;
    const std::string& frame = (*delta)->frame;
    if (frame.empty() || !send_frame_bytes(stream, frame)) return {};
  }
}

}  // namespace

std::expected<void, IoError> handle_connection(platform::ByteStream& stream, DigestHub& hub,
                                               const Projector& project,
                                               const ConnectionLimits& limits) {
  if (auto limited = stream.set_time_limits(limits.hello, limits.write); !limited) return limited;
  if (auto hello = read_hello(stream, Role::brain); !hello) return std::unexpected(hello.error());
  if (auto idle = stream.set_time_limits(std::chrono::milliseconds{0}, limits.write); !idle) {
    return idle;
  }
  Frame frame;  // one for the connection: requests after the first allocate nothing to be read
  for (;;) {
    // The peer went, or sent what is not a frame: end quietly.
    if (!receive_frame(stream, frame)) return {};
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

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub) {
  return serve(endpoint, std::move(hub), project_session);
}

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, Projector project) {
  auto listener = platform::listen(endpoint);
  if (!listener) return listener.error();
  auto shared_project = std::make_shared<const Projector>(std::move(project));
  for (;;) {
    auto stream = listener->accept();
    if (!stream) return stream.error();
    // Whatever ends a connection, error or thrown stop, ends only its thread. Without a thread
    // for this one its stream closes, and the others are still served.
    (void)start_detached([stream = std::move(*stream), hub, shared_project]() mutable {
      (void)handle_connection(stream, *hub, *shared_project);
    });
  }
}

}  // namespace kav::daemon
