#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "daemon/server.hpp"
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
  auto [result, took] =
      run_limited(c, [&](std::string_view, const DigestOverride&) { return digest({big}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out) << result.error().to_string();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace kav::daemon
