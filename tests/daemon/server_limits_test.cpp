#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/frame_json.hpp"
#include "daemon/server.hpp"
#include "memory_stream.hpp"
#include "platform/endpoint_names.hpp"
#include "server_support.hpp"

namespace kav::daemon {
namespace {

using namespace std::chrono_literals;
using namespace kav::daemon::testing;

// A connected pair over a real local socket: the server's end and a peer that does nothing but
// what the test makes it do.
struct Connection {
  std::string endpoint = kav::testing::unique_endpoint();
  platform::LocalListener listener = *platform::listen(endpoint);
  Peer peer;
  platform::LocalStream server_end;

  explicit Connection(bool greet) : peer(endpoint, greet) {
    auto accepted = listener.accept();
    EXPECT_TRUE(accepted.has_value());
    if (accepted) server_end = std::move(*accepted);
  }
};

// Runs one connection with short limits and gives its result and how long it took.
auto run_limited(Connection& c, const Projector& project) {
  DigestHub hub;
  const auto start = std::chrono::steady_clock::now();
  auto result = handle_connection(c.server_end, hub, project, ConnectionLimits{300ms, 300ms});
  return std::pair{std::move(result), std::chrono::steady_clock::now() - start};
}

TEST(ServerLimits, APeerThatNeverGreetsIsClosedAtTheLimit) {
  Connection c(/*greet=*/false);
  auto [result, took] = run_limited(c, [](std::string_view, const DigestOverride&) {
    ADD_FAILURE() << "nothing is built for a peer that never greeted";
    return term::Digest{};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out) << result.error().to_string();
  EXPECT_LT(took, 5s);
}

TEST(ServerLimits, AHelloTrickledByteByByteIsClosedAtTheLimit) {
  Connection c(/*greet=*/false);
  const std::string hello = frame_text(hello_kind, Hello(Role::brain)).value();
  std::atomic<bool> served{false};
  // Each byte comes well within the limit; the whole hello takes far longer than it.
  std::thread trickle([&] {
    for (const char byte : hello) {
      if (served || !c.peer.stream.write(&byte, 1)) return;
      std::this_thread::sleep_for(50ms);
    }
    c.peer.stream = {};
  });
  auto [result, took] =
      run_limited(c, [](std::string_view, const DigestOverride&) { return term::Digest{}; });
  served = true;
  trickle.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out) << result.error().to_string();
  EXPECT_LT(took, 2s);
}

// Requests are a few hundred bytes: a frame announced longer than the request limit ends the
// connection before its body is read, whether hello or request; one at the limit is served.
TEST(ServerLimits, FramesPastTheRequestLimitEndTheConnectionUnread) {
  const std::string hello = frame_text(hello_kind, Hello(Role::brain)).value();
  // A frame padded with white space to a body of `size` bytes.
  auto padded = [](const std::string& frame, std::size_t size) {
    std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
    out += frame.substr(4);
    out.resize(4 + size, ' ');
    return out;
  };
  const std::string snapshot = frame_text(snapshot_kind, DigestReq{"cc", 0, {}}).value();
  struct Row {
    const char* name;
    std::string before;  // read whole before the frame
    std::string frame;
    bool ok;
    std::size_t frames_sent;
  };
  const std::vector<Row> rows = {
      {"a request at the limit", hello, padded(snapshot, max_request_body), true, 1},
      {"a request past the limit", hello, padded(snapshot, max_request_body + 1), true, 0},
      {"a request of the largest frame", hello, padded(snapshot, max_frame_body), true, 0},
      {"a hello past the limit", "", padded(hello, max_request_body + 1), false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DigestHub hub;
    MemoryStream stream(row.before + row.frame);
    auto result = handle_connection(
        stream, hub, [](std::string_view, const DigestOverride&) { return digest({"one"}); });
    EXPECT_EQ(result.has_value(), row.ok);
    std::size_t frames = 0;
    MemoryStream sent(stream.output);
    while (receive_frame(sent)) ++frames;
    EXPECT_EQ(frames, row.frames_sent);
    if (row.frames_sent == 0) {
      EXPECT_EQ(stream.read_pos, row.before.size() + 4) << "the body was read";
    }
  }
}

TEST(ServerLimits, AnIdleGreetedPeerStaysOpen) {
  Connection c(/*greet=*/true);
  DigestHub hub;
  std::expected<void, IoError> result;
  std::thread serving([&] {
    result = handle_connection(
        c.server_end, hub, [](std::string_view, const DigestOverride&) { return digest({"one"}); },
        ConnectionLimits{100ms, 100ms});
  });
  // Well past the greeting limit, a request is still answered.
  std::this_thread::sleep_for(500ms);
  c.peer.send(snapshot_kind, DigestReq{"cc", 0, {}});
  EXPECT_EQ(c.peer.next<DigestResult>(result_kind), (DigestResult{digest({"one"}), 1}));
  c.peer.stream = {};  // the peer goes: the connection ends the ordinary way
  serving.join();
  EXPECT_TRUE(result) << result.error().to_string();
}

TEST(ServerLimits, ASubscriberThatStopsReadingIsDroppedAtTheLimit) {
  Connection c(/*greet=*/true);
  // Far more than a socket or pipe buffers: the first delta can only be written by a reader.
  const std::string big(4 << 20, 'x');
  c.peer.send(subscribe_kind, DigestReq{"cc", 0, {}});
  // The peer takes one byte, to see the delta's writing begin, and then reads no more. The clock
  // starts there: building and encoding a 4 MiB digest takes seconds under a sanitizer on a busy
  // machine, and only the wait on the stalled peer is the write limit's.
  std::optional<std::chrono::steady_clock::time_point> writing;
  std::thread peer([&] {
    char byte = 0;
    if (c.peer.stream.read(&byte, 1).value_or(0) == 1) writing = std::chrono::steady_clock::now();
  });
  auto [result, took] =
      run_limited(c, [&](std::string_view, const DigestOverride&) { return digest({big}); });
  const auto ended = std::chrono::steady_clock::now();
  c.server_end = {};  // a peer still waiting for its byte sees the end
  peer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out) << result.error().to_string();
  ASSERT_TRUE(writing) << "no byte of the delta reached the peer";
  // Well short of the default 10 s write limit.
  EXPECT_LT(ended - *writing, 5s) << "the whole connection took "
                                  << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
}  // namespace kav::daemon
