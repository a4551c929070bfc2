#include "daemon/server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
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

namespace {

// This many threads wait in accept while the server is quiet; a thread that has served its
// connection ends when as many are already waiting.
constexpr std::size_t accepting_threads = 4;

IoError spawn_failed() { return IoError(IoErrorKind::other, "failed to spawn thread"); }

// The threads of one server wait in accept together, and the one that gets a connection serves
// it: as a plain accept loop does, with neither a thread start nor a wakeup of another thread
// between a connection and its reply. A thread is started only when the last one waiting has
// taken a connection, so that the next ones are never held up behind it.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  ConnectionThreads(std::shared_ptr<DigestHub> hub, Projector project)
      : hub_(std::move(hub)), project_(std::move(project)) {}

  // One more thread, which serves connections until the server stops or enough others wait.
  bool start_one() {
    return start_detached([self = shared_from_this()] {
             while (auto stream = self->next_connection()) {
               (void)handle_connection(*stream, *self->hub_, self->project_);
             }
           })
        .has_value();
  }

  // Hands the listener to the threads: until then none accepts.
  void open(platform::LocalListener listener) {
    {
      std::lock_guard lock(mutex_);
      listener_.emplace(std::move(listener));
    }
    changed_.notify_all();
  }

  // Ends the threads as they come back from their connection or their accept. The listener
  // closes with the last of them, since others may still wait in accept on it.
  void stop(IoError error) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(error);
    }
    changed_.notify_all();
  }

  IoError wait_stopped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_.has_value(); });
    return *failure_;
  }

 private:
  // The next connection this thread serves; none when the thread is to end.
  std::optional<platform::LocalStream> next_connection() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return listener_.has_value() || failure_.has_value(); });
    for (;;) {
      if (failure_ || accepting_ >= accepting_threads) return std::nullopt;
      ++accepting_;
      lock.unlock();
      auto stream = accept();
      lock.lock();
      --accepting_;
      // A connection taken after the server stopped is closed unserved.
      if (failure_) return std::nullopt;
      if (!stream) {
        failure_ = std::move(stream.error());
        lock.unlock();
        changed_.notify_all();
        return std::nullopt;
      }
      if (accepting_ > 0) return std::move(*stream);
      lock.unlock();
      if (start_one()) return std::move(*stream);
      // Nobody else would accept while this connection is served: it is closed, and this thread
      // goes back to accepting.
      lock.lock();
    }
  }

  std::expected<platform::LocalStream, IoError> accept() {
    try {
      return listener_->accept();
    } catch (...) {
      return std::unexpected(IoError(IoErrorKind::other, "accept failed"));
    }
  }

  std::shared_ptr<DigestHub> hub_;
  const Projector project_;
  std::mutex mutex_;
  std::condition_variable changed_;                  // opened, or stopped
  std::optional<platform::LocalListener> listener_;  // set once by open, then only read
  std::size_t accepting_ = 0;                        // threads in accept
  std::optional<IoError> failure_;                   // set once accepting failed: the server stops
};

}  // namespace

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub) {
  return serve(endpoint, std::move(hub), project_session);
}

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, Projector project) {
  auto threads = std::make_shared<ConnectionThreads>(std::move(hub), std::move(project));
  // Started before the endpoint exists: a server that cannot start a thread never takes the name.
  if (!threads->start_one()) return spawn_failed();
  for (std::size_t i = 1; i < accepting_threads; ++i) (void)threads->start_one();
  auto listener = platform::listen(endpoint);
  if (!listener) {
    threads->stop(listener.error());
    return listener.error();
  }
  threads->open(std::move(*listener));
  return threads->wait_stopped();
}

}  // namespace kav::daemon
