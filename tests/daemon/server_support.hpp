#pragma once

// A digest server on a fresh endpoint, fed by a projector the test controls, and a raw peer that
// speaks frames to it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_schema.hpp"
#include "common/json_value.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/hub.hpp"
#include "daemon/server.hpp"
#include "platform/endpoint_names.hpp"
#include "platform/local_socket.hpp"
#include "process_counts.hpp"
#include "support/outliving_thread.hpp"

namespace kav::daemon {

inline void PrintTo(const DigestResult& v, std::ostream* os) { *os << schema::debug_string(v); }
inline void PrintTo(const DigestUpdate& v, std::ostream* os) { *os << schema::debug_string(v); }

}  // namespace kav::daemon

namespace kav::daemon::testing {

using namespace std::chrono_literals;

// Polls a condition that no event announces (a detached thread's end, a subscription listed in
// the hub) until it holds or the limit passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The process's counts once they have held still for a while: connections of earlier tests may
// still be ending on the servers' threads.
inline ProcessCounts settled_process_counts(std::chrono::milliseconds still = 50ms,
                                            std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessCounts last = process_counts();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    const ProcessCounts now = process_counts();
    if (now.handles != last.handles || now.threads != last.threads) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      break;
    }
  }
  return last;
}

// Waits until the process holds no more descriptors and threads than it did `before`.
inline ::testing::AssertionResult nothing_left_behind(const ProcessCounts& before,
                                                      std::chrono::milliseconds limit = 30s) {
  ProcessCounts after;
  if (eventually(
          [&] {
            after = process_counts();
            return after.handles <= before.handles && after.threads <= before.threads;
          },
          limit)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "handles " << before.handles << " -> " << after.handles
                                       << ", threads " << before.threads << " -> " << after.threads;
}

inline term::Turn turn(const std::string& input) {
  term::Turn t;
  t.input = input;
  t.entries.push_back(term::digest_entry_agent("reply to " + input));
  return t;
}

inline term::Digest digest(const std::vector<std::string>& inputs) {
  term::Digest d;
  for (const auto& i : inputs) d.turns.push_back(turn(i));
  return d;
}

// What each session projects to; the test changes it as a transcript would change.
class Sessions {
 public:
  void set(const std::string& id, term::Digest d) {
    std::lock_guard lock(mutex_);
    digests_[id] = std::move(d);
  }
  term::Digest project(std::string_view id, const DigestOverride& over) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::string(id), over);
    auto it = digests_.find(id);
    return it == digests_.end() ? term::Digest{} : it->second;
  }
  std::vector<std::pair<std::string, DigestOverride>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Requests reach the projector on the server's threads: wait until `n` have.
  bool wait_calls(std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return calls_.size() >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::map<std::string, term::Digest, std::less<>> digests_;
  std::vector<std::pair<std::string, DigestOverride>> calls_;
};

// serve() on its own detached thread: nothing stops a server, so it outlives the test, blocked in
// accept, holding only what it shares with the test.
struct TestServer {
  std::string endpoint = kav::testing::unique_endpoint();
  std::shared_ptr<DigestHub> hub = std::make_shared<DigestHub>();
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();

  TestServer() {
    kav::testing::start_outliving_thread([endpoint = endpoint, hub = hub, sessions = sessions] {
      (void)serve(endpoint, hub, [sessions](std::string_view id, const DigestOverride& over) {
        return sessions->project(id, over);
      });
    });
  }
};

// A connection speaking frames, greeted as a brain unless asked otherwise.
class Peer {
 public:
  explicit Peer(const std::string& endpoint, bool greet = true) {
    // The server may not be listening yet.
    EXPECT_TRUE(eventually([&] {
      auto s = platform::connect(endpoint);
      if (s) stream = std::move(*s);
      return s.has_value();
    }));
    if (greet) {
      EXPECT_TRUE(send_hello(stream, Role::brain).has_value());
    }
  }

  template <class T>
  void send(std::string_view kind, const T& payload) {
    auto sent = send_frame(stream, kind, payload);
    EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
  }
  void send_raw(const std::string& bytes) {
    auto sent = write_all(stream, bytes.data(), bytes.size());
    EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
  }
  std::expected<Frame, IoError> read() { return receive_frame(stream); }

  // The next frame's payload, after checking its kind; null when there is no frame.
  json::Value next_payload(std::string_view kind) {
    auto frame = read();
    EXPECT_TRUE(frame.has_value()) << frame.error().to_string();
    if (!frame) return nullptr;
    EXPECT_EQ(frame->kind, kind);
    auto payload = frame->payload_as<json::Value>();
    EXPECT_TRUE(payload.has_value()) << payload.error().to_string();
    return payload ? std::move(*payload) : json::Value(nullptr);
  }

  // The same, read as T.
  template <class T>
  T next(std::string_view kind) {
    auto value = json::read_value<T>(next_payload(kind));
    EXPECT_TRUE(value.has_value()) << value.error().to_string();
    return value ? *value : T{};
  }

  // The server closed the connection without sending anything more. (A close with bytes of ours
  // still unread reaches a socket peer as a reset rather than an end of stream.)
  bool closed_silently() { return !read().has_value(); }

  platform::LocalStream stream;
};

}  // namespace kav::daemon::testing
