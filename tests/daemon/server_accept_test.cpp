// How the server takes connections: many held at once, one past its cap, and a shortage of
// descriptors while accepting.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/server.hpp"
#include "platform/endpoint_names.hpp"
#include "server_descriptors.hpp"
#include "server_support.hpp"

namespace kav::daemon {
namespace {

using namespace kav::daemon::testing;

// Connects, greets and asks for a snapshot of "cc", ignoring what fails: the server may have
// closed the connection already. Reads under a limit.
platform::LocalStream ask_raw(const std::string& endpoint) {
  auto stream = platform::connect(endpoint);
  EXPECT_TRUE(stream.has_value()) << stream.error().to_string();
  if (!stream) return {};
  EXPECT_TRUE(stream->set_time_limits(10s, 10s).has_value());
  (void)send_hello(*stream, Role::brain);
  (void)send_frame(*stream, snapshot_kind, DigestReq{"cc", 0, {}});
  return std::move(*stream);
}

TEST(ServerAccept, HeldConnectionsAreAllServedUpToTheCapAndOneMoreIsClosedAtOnce) {
  // Both ends of every connection are in this process.
  DescriptorLimit room(2 * max_connections + 256);
  TestServer server;
  server.sessions->set("cc", digest({"one"}));
  const DigestResult expected{digest({"one"}), 1};
  const ProcessCounts before = settled_process_counts();
  {
    std::vector<std::unique_ptr<Peer>> held;
    const auto start = std::chrono::steady_clock::now();
    // Every peer greets and asks before any reads: none waits for another to be served.
    for (std::size_t i = 0; i < max_connections; ++i) {
      held.push_back(std::make_unique<Peer>(server.endpoint));
      ASSERT_TRUE(held.back()->stream.set_time_limits(10s, 10s));
      held.back()->send(snapshot_kind, DigestReq{"cc", 0, {}});
    }
    for (auto& peer : held) ASSERT_EQ(peer->next<DigestResult>(result_kind), expected);
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("%zu held connections accepted and answered in %.3f s\n", held.size(),
                std::chrono::duration<double>(took).count());
    // Room for ThreadSanitizer on a loaded machine, where it took 66 s.
    EXPECT_LT(took, 180s);

    auto extra = ask_raw(server.endpoint);
    auto reply = receive_frame(extra);
    ASSERT_FALSE(reply.has_value()) << "a connection past the cap was served";
    EXPECT_NE(reply.error().kind, IoErrorKind::timed_out) << "not closed at once";

    // The cap counts connections being served: once one goes, a new one is served again.
    held.pop_back();
    EXPECT_TRUE(eventually([&] {
      auto again = ask_raw(server.endpoint);
      auto result = receive_frame(again);
      return result && result->payload_as<DigestResult>() == expected;
    }));
  }
  EXPECT_TRUE(nothing_left_behind(before));
}

TEST(ServerAccept, AShortageOfDescriptorsIsWaitedOutAndServingGoesOn) {
  TestServer server;
  server.sessions->set("cc", digest({"one"}));
  const DigestResult expected{digest({"one"}), 1};
  { Peer ready(server.endpoint); }  // listening
  // The server's end of that connection closed, and whatever earlier tests left ended: nothing
  // may give back a descriptor while they are short.
  (void)settled_process_counts(600ms);
  // Connections that nobody accepts take up the descriptors.
  const std::string elsewhere = kav::testing::unique_endpoint();
  auto sink = platform::listen(elsewhere);
  ASSERT_TRUE(sink.has_value()) << sink.error().to_string();
  std::vector<platform::LocalStream> filler;
  LateClient first_client, second_client;
  platform::LocalStream second;
  {
    DescriptorLimit limit(process_counts().handles + 32);
    if (!limit.applied()) {
      GTEST_SKIP() << "a Windows process has no handle limit of its own to run out of";
    }
    for (;;) {
      auto s = platform::connect(elsewhere);
      if (!s) break;
      filler.push_back(std::move(*s));
      ASSERT_LT(filler.size(), 64u) << "the descriptor limit never bit";
    }
    // The server's end of the first takes the descriptor its waiting accept had set aside; the
    // accept after it finds none.
    auto first = first_client.connect(server.endpoint);
    ASSERT_TRUE(first.is_open());
    ASSERT_TRUE(first.set_time_limits(10s, 10s));
    ASSERT_TRUE(send_hello(first, Role::brain));
    ASSERT_TRUE(send_frame(first, snapshot_kind, DigestReq{"cc", 0, {}}));
    auto reply = receive_frame(first);
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(reply->payload_as<DigestResult>(), expected);

    // The second waits while no descriptor is free.
    second = second_client.connect(server.endpoint);
    ASSERT_TRUE(second.is_open());
    ASSERT_TRUE(second.set_time_limits(300ms, 10s));
    ASSERT_TRUE(send_hello(second, Role::brain));
    ASSERT_TRUE(send_frame(second, snapshot_kind, DigestReq{"cc", 0, {}}));
    auto early = receive_frame(second);
    ASSERT_FALSE(early.has_value()) << "served with no descriptor free";
    EXPECT_EQ(early.error().kind, IoErrorKind::timed_out) << early.error().to_string();
    filler.clear();
  }
  // Once descriptors are free again, it is served, and so are later ones.
  ASSERT_TRUE(second.set_time_limits(10s, 10s));
  auto reply = receive_frame(second);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->payload_as<DigestResult>(), expected);
  auto later = request_snapshot(server.endpoint, "cc");
  ASSERT_TRUE(later.has_value()) << later.error().to_string();
  EXPECT_EQ(**later, std::pair(expected.digest.value(), expected.version));
}

}  // namespace
}  // namespace kav::daemon
