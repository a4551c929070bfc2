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

// The stream while the hello is read: the hello's limit is one deadline for the whole hello, so a
// peer that trickles its bytes cannot hold the connection longer than a silent one.
class HelloDeadline final : public platform::ByteStream {
 public:
  HelloDeadline(platform::ByteStream& stream, const ConnectionLimits& limits)
      : stream_(stream),
        deadline_(std::chrono::steady_clock::now() + limits.hello),
        unlimited_(limits.hello.count() <= 0),
        write_limit_(limits.write) {}

  std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override {
    auto left = std::chrono::milliseconds{0};  // no limit
    if (!unlimited_) {
      left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                          std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(IoError(IoErrorKind::timed_out, "no hello within the time limit"));
      }
    }
    if (auto limited = stream_.set_time_limits(left, write_limit_); !limited) {
      return std::unexpected(limited.error());
    }
    return stream_.read(buffer, size);
  }
  std::expected<std::size_t, IoError> write(const void* data, std::size_t size) override {
    return stream_.write(data, size);
  }
  std::expected<void, IoError> flush() override { return stream_.flush(); }

 private:
  platform::ByteStream& stream_;
  const std::chrono::steady_clock::time_point deadline_;
  const bool unlimited_;
  const std::chrono::milliseconds write_limit_;
};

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
  {
    HelloDeadline greeting(stream, limits);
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

using Clock = std::chrono::steady_clock;

// How long the connection being served by the accepting thread may last before the standby takes
// over accepting: the longest a held connection holds up a new one is about twice this.
constexpr auto takeover_after = std::chrono::milliseconds{2};
// How long after its last connection the standby keeps looking in by itself; after that it sleeps
// until the next connection wakes it.
constexpr auto standby_awake_for = std::chrono::milliseconds{200};

IoError spawn_failed() { return IoError(IoErrorKind::other, "failed to spawn thread"); }

// One thread at a time accepts, and serves the connection it took itself, as a plain accept loop
// does: connections that come one after another are served by the same thread, with neither a
// thread start nor a wakeup of another thread between a connection and its reply. A second
// thread stands by. When the connection being served outlasts `takeover_after`, the standby takes
// over accepting, and a new standby starts; the thread it replaced ends with its connection, or
// stands by in turn when nobody does.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  ConnectionThreads(std::shared_ptr<DigestHub> hub, Projector project)
      : hub_(std::move(hub)), project_(std::move(project)) {}

  // The first thread, which accepts once the listener is open, and its standby; false when not
  // even the first starts.
  bool start() {
    if (!start_one(false)) return false;
    std::unique_lock lock(mutex_);
    (void)start_standby(lock);
    return true;
  }

  // Hands the listener to the threads: until then none accepts.
  void open(platform::LocalListener listener) {
    {
      std::lock_guard lock(mutex_);
      listener_.emplace(std::move(listener));
    }
    wake_.notify_all();
  }

  // Ends the threads as they come back from their connection, their accept or their standing by.
  // The listener closes with the last of them.
  void stop(IoError error) {
    std::lock_guard lock(mutex_);
    stop_locked(std::move(error));
  }

  IoError wait_stopped() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return failure_.has_value(); });
    return *failure_;
  }

 private:
  bool start_one(bool standby) {
    return start_detached([self = shared_from_this(), standby] { self->run(standby); }).has_value();
  }

  void stop_locked(IoError error) {
    if (!failure_) failure_ = std::move(error);
    wake_.notify_all();
  }

  // `standby`: the thread was started to stand by, its role already reserved.
  void run(bool standby) {
    std::unique_lock lock(mutex_);
    std::uint64_t role = 0;  // the accepting role this thread holds, 0 for none
    if (standby) {
      if (!stand_by(lock)) return;
      role = ++role_;
    }
    for (;;) {
      if (failure_) return;
      if (role == 0) {
        if (!listener_) {
          wake_.wait(lock);
          continue;
        }
        if (role_ == 0) {
          role = ++role_;  // the first to accept
        } else if (!standby_) {
          standby_ = true;
          if (!stand_by(lock)) return;
          role = ++role_;
        } else {
          return;  // both roles are held: this thread has nothing more to do
        }
      }
      // The connection may last: a standby must be there to take over accepting first. Without
      // one, nobody would accept while it is served: it is closed unserved.
      const bool covered = standby_ || start_standby(lock);
      auto stream = accept(lock);
      if (!stream) return;
      if (!covered) continue;
      serving_since_ = Clock::now();
      serving_ = true;
      if (standby_asleep_) wake_.notify_all();
      lock.unlock();
      (void)handle_connection(*stream, *hub_, project_);
      stream.reset();
      lock.lock();
      last_served_ = Clock::now();
      if (role == role_) {
        serving_ = false;  // still the accepting thread
      } else {
        role = 0;  // the standby took over meanwhile
      }
    }
  }

  // Stands by (its role reserved by the caller) until the accepting thread's connection outlasts
  // `takeover_after`, then takes over accepting; false when the server stops first.
  bool stand_by(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (failure_) {
        standby_ = false;
        return false;
      }
      const auto now = Clock::now();
      if (serving_) {
        const auto deadline = serving_since_ + takeover_after;
        if (now >= deadline) break;
        wake_.wait_until(lock, deadline);
      } else if (now - last_served_ < standby_awake_for) {
        // While connections come often, looking in now and then spares the accepting thread a
        // wakeup call before each reply.
        wake_.wait_for(lock, takeover_after);
      } else {
        standby_asleep_ = true;
        wake_.wait(lock);
        standby_asleep_ = false;
      }
    }
    standby_ = false;
    serving_ = false;  // the new accepting thread serves nothing yet
    return true;
  }

  // Starts a thread to stand by, the lock released meanwhile; false when none starts.
  bool start_standby(std::unique_lock<std::mutex>& lock) {
    standby_ = true;
    lock.unlock();
    const bool started = start_one(true);
    lock.lock();
    if (!started) standby_ = false;
    return started;
  }

  // The next connection, taken with the lock released; none when the server stopped meanwhile (a
  // connection taken then is closed unserved) or accepting failed, which stops it.
  std::optional<platform::LocalStream> accept(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::expected<platform::LocalStream, IoError> stream =
        std::unexpected(IoError(IoErrorKind::other, "accept failed"));
    try {
      stream = listener_->accept();
    } catch (...) {
    }
    lock.lock();
    if (failure_) return std::nullopt;
    if (!stream) {
      stop_locked(std::move(stream.error()));
      return std::nullopt;
    }
    return std::move(*stream);
  }

  std::shared_ptr<DigestHub> hub_;
  const Projector project_;
  std::mutex mutex_;
  std::condition_variable wake_;  // opened, stopped, or a connection taken by the accepting thread
  std::optional<platform::LocalListener> listener_;  // set once by open, then only read
  std::optional<IoError> failure_;                   // set once accepting failed: the server stops
  std::uint64_t role_ = 0;  // bumped each time a thread takes the accepting role; 0 until one has
  bool standby_ = false;    // a thread stands by, or is starting to
  bool standby_asleep_ = false;  // ... and waits to be woken
  bool serving_ = false;         // the accepting thread serves the connection it took
  Clock::time_point serving_since_;
  Clock::time_point last_served_;
};

}  // namespace

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub) {
  return serve(endpoint, std::move(hub), project_session);
}

IoError serve(std::string_view endpoint, std::shared_ptr<DigestHub> hub, Projector project) {
  auto threads = std::make_shared<ConnectionThreads>(std::move(hub), std::move(project));
  // Started before the endpoint exists: a server that cannot start a thread never takes the name.
  if (!threads->start()) return spawn_failed();
  auto listener = platform::listen(endpoint);
  if (!listener) {
    threads->stop(listener.error());
    return listener.error();
  }
  threads->open(std::move(*listener));
  return threads->wait_stopped();
}

}  // namespace kav::daemon
