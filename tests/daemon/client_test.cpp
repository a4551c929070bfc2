#include "daemon/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_value.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "platform/endpoint_names.hpp"

namespace kav::daemon {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

// Stands in for the hub: accepts one connection, checks the greeting and reads the request
// (unless told to read nothing), then plays `script` on the stream. The stream closes when the
// script returns.
class ScriptedHub {
 public:
  using Script = std::function<void(platform::LocalStream&)>;

  explicit ScriptedHub(Script script, bool takes_request = true)
      : endpoint_(kav::testing::unique_endpoint()), takes_request_(takes_request) {
    auto listener = platform::listen(endpoint_);
    EXPECT_TRUE(listener.has_value()) << listener.error().to_string();
    if (!listener) return;
    thread_ = std::thread([this, l = std::move(*listener), script = std::move(script)]() mutable {
      auto stream = l.accept();
      accepted_ = true;
      if (!stream) return;
      if (!takes_request_) return script(*stream);
      auto hello = read_hello(*stream, Role::brain);
      greeted_ = hello.has_value();
      if (!greeted_) return;
      auto req = receive_frame(*stream);
      if (!req) return;
      request_ = std::move(*req);
      script(*stream);
    });
  }
  ~ScriptedHub() { finish(); }

  void finish() {
    if (!thread_.joinable()) return;
    // A client that never came must not leave the hub blocked in accept.
    if (!accepted_) (void)platform::connect(endpoint_);
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }
  bool greeted() const { return greeted_; }
  // The request frame the client sent; read after finish().
  const std::optional<Frame>& request() const { return request_; }

 private:
  std::string endpoint_;
  const bool takes_request_;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  bool greeted_ = false;
  std::optional<Frame> request_;
};

template <class T>
void send(platform::LocalStream& s, std::string_view kind, const T& payload) {
  auto w = send_frame(s, kind, payload);
  EXPECT_TRUE(w.has_value()) << w.error().to_string();
}

term::Turn turn(std::string input) {
  term::Turn t;
  t.input = std::move(input);
  t.entries.push_back(term::digest_entry_agent("ok"));
  return t;
}

TEST(Client, SnapshotReturnsTheDigestAndItsVersion) {
  const term::Digest digest{{turn("one"), turn("two")}};
  ScriptedHub hub([&](platform::LocalStream& s) { send(s, result_kind, DigestResult{digest, 3}); });
  auto r = request_snapshot(hub.endpoint(), "sess-1");
  hub.finish();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->first, digest);
  EXPECT_EQ((*r)->second, 3u);

  EXPECT_TRUE(hub.greeted());
  ASSERT_TRUE(hub.request().has_value());
  EXPECT_EQ(hub.request()->kind, snapshot_kind);
  EXPECT_EQ(hub.request()->protocol_version, 1u);
  EXPECT_EQ(hub.request()->payload_as<json::Value>()->dump(),
            R"({"id":"sess-1","from_version":0,"over":{}})");
}

TEST(Client, SnapshotReplies) {
  struct Case {
    const char* what;
    std::string kind;
    std::string payload;  // JSON text
    bool has_digest;
    std::string error_prefix;  // empty: success
  };
  const Case cases[] = {
      {"no digest yet", std::string(result_kind), R"({"version":0})", false, ""},
      {"no digest, any version", std::string(result_kind), R"({"digest":null,"version":5})", false,
       ""},
      {"reply kind is not checked", "something_else", R"({"digest":{"turns":[]},"version":1})",
       true, ""},
      {"payload that is no result", std::string(result_kind), R"({"version":"x"})", false,
       R"(invalid type: string "x")"},
  };
  for (const auto& c : cases) {
    ScriptedHub hub(
        [&](platform::LocalStream& s) { send(s, c.kind, json::Value::parse(c.payload)); });
    auto r = request_snapshot(hub.endpoint(), "s");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(r->has_value(), c.has_digest) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data) << c.what;
      EXPECT_THAT(r.error().message, StartsWith(c.error_prefix)) << c.what;
    }
  }
}

TEST(Client, SnapshotWithoutReplyIsAnError) {
  ScriptedHub hub([](platform::LocalStream&) {});
  auto r = request_snapshot(hub.endpoint(), "s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
  EXPECT_EQ(r.error().message, "failed to fill whole buffer");
}

TEST(Client, NoHubOnTheEndpoint) {
  const auto endpoint = kav::testing::unique_endpoint();
  auto snap = request_snapshot(endpoint, "s");
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().kind, IoErrorKind::not_found) << snap.error().to_string();
  EXPECT_FALSE(request_reproject(endpoint, "s").has_value());
  EXPECT_FALSE(
      request_subscribe(endpoint, "s", 0, [](const DigestUpdate&) { return true; }).has_value());
}

TEST(Client, ReprojectSendsTheRequestAndReadsNothing) {
  ScriptedHub hub([](platform::LocalStream&) {});  // closes right after reading the request
  auto r = request_reproject(hub.endpoint(), "sess-2");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  hub.finish();
  ASSERT_TRUE(hub.request().has_value());
  EXPECT_EQ(hub.request()->kind, reproject_kind);
  EXPECT_EQ(hub.request()->payload_as<json::Value>()->dump(),
            R"({"id":"sess-2","from_version":0,"over":{}})");
}

// Whether the peer closes its end of `s` within a few seconds; what it sent first is dropped.
bool peer_closes(platform::LocalStream& s) {
  if (!s.set_time_limits(5s, 5s)) return false;
  char buf[256];
  for (;;) {
    auto n = s.read(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

// A hub that never answers, whether it reads the request or not, or that sends only the start of
// its answer: the call gives up at its limit as timed_out and closes the connection.
TEST(Client, AnAnswerThatNeverComesTimesOut) {
  // Long enough for a hub under Wine on a loaded machine to accept and send its half frame before
  // the client gives up: 200 ms was not.
  const ClientLimits limits{1000ms};
  using Call = std::function<std::expected<void, IoError>(const std::string& endpoint)>;
  const std::pair<const char*, Call> calls[] = {
      {"snapshot",
       [&](const std::string& endpoint) -> std::expected<void, IoError> {
         auto r = request_snapshot(endpoint, "s", limits);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"subscription from version 0",
       [&](const std::string& endpoint) {
         return request_subscribe(
             endpoint, "s", 0,
             [](const DigestUpdate&) {
               ADD_FAILURE() << "no delta was sent";
               return true;
             },
             limits);
       }},
  };
  struct Case {
    const char* what;
    bool takes_request;
    std::string sent;  // before the hub goes quiet
  };
  const Case cases[] = {
      {"reads nothing", false, ""},
      {"reads the request, answers nothing", true, ""},
      {"answers half a frame", true, frame_text(result_kind, DigestResult{}).value().substr(0, 9)},
  };
  for (const auto& [call_name, call] : calls) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(call_name) + ", hub " + c.what);
      std::atomic<bool> closed{false};
      ScriptedHub hub(
          [&](platform::LocalStream& s) {
            EXPECT_TRUE(write_all(s, c.sent.data(), c.sent.size()).has_value());
            closed = peer_closes(s);
          },
          c.takes_request);
      const auto start = std::chrono::steady_clock::now();
      auto r = call(hub.endpoint());
      const auto took = std::chrono::steady_clock::now() - start;
      hub.finish();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoErrorKind::timed_out) << r.error().to_string();
      EXPECT_GE(took, limits.reply);
      EXPECT_LT(took, 5s);
      EXPECT_TRUE(closed) << "the client kept the connection";
    }
  }
}

// The limit holds for the whole call: a request that the hub takes late, or a little at a time,
// leaves that much less time for its answer, rather than the answer, or each part of the request
// taken, getting a limit of its own.
TEST(Client, ASendAndAnAnswerThatOutlastTheLimitTogetherFailAtTheLimit) {
  const ClientLimits limits{3000ms};
  // More than the socket or pipe holds, so that the send waits for the hub to read.
  const std::string long_id(512 * 1024, 'a');
  struct Case {
    const char* what;
    std::chrono::milliseconds reads_late;
    std::chrono::milliseconds pause;  // between the hub's reads of 4 KiB; 0: reads at once
    const char* message;              // what ran out of time: the send, or the wait for the answer
  };
  const Case cases[] = {
      // Taken 1.8 s after the send began, well within the limit: the hub's thread may wake to
      // the first byte a while after the limit started (over 200 ms under Wine at load 29, which
      // left a 2 s limit no time for the rest of the request).
      {"reads the request late, answers nothing", 1800ms, 0ms,
       "no reply from the hub within the time limit"},
      // 512 KiB in 128 reads, over five seconds.
      {"reads the request a little at a time", 300ms, 40ms,
       "the hub did not take the request within the time limit"},
  };
  using Clock = std::chrono::steady_clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> closed{false};
    std::atomic<bool> returned{false};
    std::atomic<Clock::time_point> sending{Clock::time_point::max()};
    ScriptedHub hub(
        [&](platform::LocalStream& s) {
          // The first byte tells when the send began, which is after the limit started: the
          // frame is written before, and that can take a second under a sanitizer on a busy
          // machine (a 512 KiB id was written in 80-810 ms under ThreadSanitizer at load 40).
          char first = 0;
          if (!read_exact(s, &first, 1)) return;
          sending = Clock::now();
          std::this_thread::sleep_for(c.reads_late);
          if (c.pause > 0ms) {
            std::string chunk(4 * 1024, '\0');
            for (std::size_t taken = 0; taken < long_id.size() && !returned;
                 taken += chunk.size()) {
              if (!read_exact(s, chunk.data(), chunk.size())) break;
              std::this_thread::sleep_for(c.pause);
            }
          }
          closed = peer_closes(s);  // reads the rest, answers nothing
        },
        false);
    const auto start = Clock::now();
    auto r = request_snapshot(hub.endpoint(), long_id, limits);
    const auto ended = Clock::now();
    returned = true;
    hub.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::timed_out) << r.error().to_string();
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_GE(ended - start, limits.reply);
    // A limit of its own for the answer, or for each part of the request taken, would end past
    // the limit and 1.8 s more, counted from when the hub saw the send begin, as its own delays
    // are. The room left above the limit is for a loaded machine, where the wake-up at the limit
    // came up to 210 ms late.
    ASSERT_NE(sending.load(), Clock::time_point::max()) << "the send never reached the hub";
    EXPECT_LT(ended - sending.load(), limits.reply + 1200ms);
    EXPECT_TRUE(closed) << "the client kept the connection";
  }
}

// A limit too large for the clock to count to is a natural way to ask for no end: the call waits
// for an answer that comes late rather than failing at once.
TEST(Client, ALimitTooLargeForTheClockWaitsAsLongAsTheHubTakes) {
  const term::Digest digest{{turn("late")}};
  for (const auto limit : {std::chrono::milliseconds::max(),
                           std::chrono::milliseconds(std::chrono::hours(24 * 365 * 1000))}) {
    SCOPED_TRACE(limit.count());
    ScriptedHub hub([&](platform::LocalStream& s) {
      std::this_thread::sleep_for(300ms);
      send(s, result_kind, DigestResult{digest, 1});
    });
    auto r = request_snapshot(hub.endpoint(), "s", ClientLimits{limit});
    hub.finish();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->first, digest);
  }
}

DigestUpdate update(std::uint64_t version, std::string input) {
  return DigestUpdate{version, version - 1, {turn(std::move(input))}};
}

TEST(Client, SubscriptionSkipsOtherKindsAndEndsWhenTheHubCloses) {
  ScriptedHub hub([](platform::LocalStream& s) {
    send(s, result_kind, json::Value::parse(R"({"not":"an update"})"));
    send(s, "digest_delta_x", json::Value(nullptr));
    send(s, delta_kind, update(1, "a"));
    send(s, delta_kind, update(2, "b"));
  });
  std::vector<DigestUpdate> got;
  auto r = request_subscribe(hub.endpoint(), "sess-3", 7, [&](const DigestUpdate& u) {
    got.push_back(u);
    return true;
  });
  hub.finish();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(got, (std::vector{update(1, "a"), update(2, "b")}));
  ASSERT_TRUE(hub.request().has_value());
  EXPECT_EQ(hub.request()->kind, subscribe_kind);
  EXPECT_EQ(hub.request()->payload_as<json::Value>()->dump(),
            R"({"id":"sess-3","from_version":7,"over":{}})");
}

// Deltas come when the session changes, which may be never: once the first has come, and from a
// later version even before it, the wait for the next has no limit.
TEST(Client, ASubscriptionWaitsForChangesWithoutLimit) {
  // Long enough for a hub under Wine on a loaded machine to start, accept and send the first
  // delta: 100 ms was not.
  const ClientLimits limits{1000ms};
  for (const std::uint64_t from : {0, 1}) {
    SCOPED_TRACE("from version " + std::to_string(from));
    ScriptedHub hub([&](platform::LocalStream& s) {
      if (from == 0) send(s, delta_kind, update(1, "a"));
      std::this_thread::sleep_for(2 * limits.reply);  // the session stays unchanged
      send(s, delta_kind, update(2, "b"));
    });
    std::vector<DigestUpdate> got;
    auto r = request_subscribe(
        hub.endpoint(), "s", from,
        [&](const DigestUpdate& u) {
          got.push_back(u);
          return true;
        },
        limits);
    hub.finish();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(got.size(), from == 0 ? 2u : 1u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), update(2, "b"));
  }
}

TEST(Client, SubscriptionEnds) {
  struct Case {
    const char* what;
    std::function<void(platform::LocalStream&)> script;
    int stop_after;  // the callback declines the update with this number (1-based); 0: never
    int expected_calls;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"callback declines",
       [](platform::LocalStream& s) {
         send(s, delta_kind, update(1, "a"));
         // The client may have gone by now.
         (void)send_frame(s, delta_kind, update(2, "b"));
       },
       1, 1, ""},
      {"broken frame ends it quietly",
       [](platform::LocalStream& s) {
         send(s, delta_kind, update(1, "a"));
         const char too_long[4] = {0x01, 0x00, 0x00, 0x01};
         EXPECT_TRUE(write_all(s, too_long, 4).has_value());
       },
       0, 1, ""},
      {"unreadable delta is an error",
       [](platform::LocalStream& s) {
         send(s, delta_kind, update(1, "a"));
         send(s, delta_kind, json::Value::parse(R"({"version":2,"from":1})"));
         (void)send_frame(s, delta_kind, update(3, "c"));
       },
       0, 1, "missing field `turns`"},
  };
  for (const auto& c : cases) {
    ScriptedHub hub(c.script);
    int calls = 0;
    auto r = request_subscribe(hub.endpoint(), "s", 0, [&](const DigestUpdate&) {
      ++calls;
      return calls != c.stop_after;
    });
    hub.finish();
    EXPECT_EQ(calls, c.expected_calls) << c.what;
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data) << c.what;
      EXPECT_THAT(r.error().message, StartsWith(c.error_prefix)) << c.what;
    }
  }
}

}  // namespace
}  // namespace kav::daemon
