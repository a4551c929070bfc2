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
  for (;;) {
    auto frame = receive_frame(stream);
    if (!frame) return {};  // the peer went, or sent what is not a frame: end quietly
    const std::string_view kind = frame->kind;
    if (kind != snapshot_kind && kind != reproject_kind && kind != subscribe_kind) continue;
    auto req = read_request(*frame);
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

// At most this many threads wait for their turn to accept; more, and a thread that has served its
// connection ends.
constexpr std::size_t max_waiting_threads = 4;
// A thread that waits this long beside others without its turn coming ends, so that the threads
// follow the connections down again after a burst.
constexpr std::chrono::seconds waiting_limit{2};

IoError spawn_failed() { return IoError(IoErrorKind::other, "failed to spawn thread"); }

// The threads of one server take turns at accepting. The one that accepts a connection hands the
// turn to a thread already waiting and serves the connection itself, so that neither a thread
// start nor a wakeup of another thread lies between a connection and its reply. A thread is
// started only when none is waiting, and mostly before a connection needs it.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  ConnectionThreads(std::shared_ptr<DigestHub> hub, Projector project)
      : hub_(std::move(hub)), project_(std::move(project)) {}

  // One more thread, which serves connections until the server stops or it is not needed.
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
      accepting_ = false;
    }
    turn_.notify_one();
  }

  // Ends the waiting threads; the others end with their connection.
  void stop(IoError error) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(error);
      listener_.reset();
    }
    turn_.notify_all();
    stopped_.notify_all();
  }

  IoError wait_stopped() {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [&] { return failure_.has_value(); });
    return *failure_;
  }

 private:
  // The next connection this thread serves; none when the thread is to end.
  std::optional<platform::LocalStream> next_connection() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto turn_free = [&] { return !accepting_ || failure_.has_value(); };
      while (!turn_free()) {
        if (waiting_ >= max_waiting_threads) return std::nullopt;
        // One thread always waits, so that a connection after a quiet spell finds it ready.
        const bool alone = waiting_ == 0;
        ++waiting_;
        if (alone) {
          turn_.wait(lock, turn_free);
        } else {
          (void)turn_.wait_for(lock, waiting_limit, turn_free);
        }
        --waiting_;
        if (!turn_free() && waiting_ > 0) return std::nullopt;
      }
      if (failure_) return std::nullopt;
      accepting_ = true;
      const bool none_waiting = waiting_ == 0;
      lock.unlock();
      // Started now, while no peer waits, the thread that will take the turn over is ready by
      // the time a connection comes. Without it, one is started after the accept.
      if (none_waiting) (void)start_one();
      if (auto stream = accept(); !stream) {
        stop(std::move(stream.error()));
        return std::nullopt;
      } else if (hand_over_turn()) {
        return std::move(*stream);
      }
      // Nobody else would accept while this connection is served: it has been closed, and this
      // thread takes its turn again (or one that has come back meanwhile does).
      lock.lock();
    }
  }

  // Frees the turn for a waiting thread, or for a new one; false when none could be started.
  bool hand_over_turn() {
    std::unique_lock lock(mutex_);
    accepting_ = false;
    const bool waiting = waiting_ > 0;
    lock.unlock();
    if (!waiting) return start_one();
    turn_.notify_one();
    return true;
  }

  // Only the thread whose turn it is calls this.
  std::expected<platform::LocalStream, IoError> accept() {
    try {
      return listener_->accept();
    } catch (...) {
      return std::unexpected(IoError(IoErrorKind::other, "accept failed"));
    }
  }

  std::shared_ptr<DigestHub> hub_;
  const Projector project_;
  std::optional<platform::LocalListener> listener_;  // set by open, closed by stop
  std::mutex mutex_;
  std::condition_variable turn_;     // the turn to accept is free, or the server has stopped
  std::condition_variable stopped_;  // the server has stopped
  bool accepting_ = true;            // a thread holds the turn; serve holds it until open
  std::size_t waiting_ = 0;          // threads waiting for the turn
  std::optional<IoError> failure_;   // set once accepting has failed: the server stops
};

}  // namespace

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub) {
  return serve(endpoint, std::move(hub), project_session);
}

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, Projector project) {
  auto threads = std::make_shared<ConnectionThreads>(std::move(hub), std::move(project));
  // Started before the endpoint exists: a server that cannot start a thread never takes the name.
  // The second is the one waiting to take over once the first has a connection.
  if (!threads->start_one()) return spawn_failed();
  (void)threads->start_one();
  auto listener = platform::listen(endpoint);
  if (!listener) {
    threads->stop(listener.error());
    return listener.error();
  }
  threads->open(std::move(*listener));
  return threads->wait_stopped();
}

}  // namespace kav::daemon
