// A subscriber that shuts its sending side, as ordinary socket clients do once their request is
// out, still reads: its relay goes on until it hangs up entirely.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/server.hpp"
#include "server_support.hpp"

namespace kav::daemon {
namespace {

using namespace kav::daemon::testing;

// The server's end of the connection, counting how often the relay looks whether its peer has
// gone.
class WatchedStream final : public platform::ByteStream {
 public:
  explicit WatchedStream(platform::LocalStream stream) : stream_(std::move(stream)) {}

  std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override {
    return stream_.read(buffer, size);
  }
  std::expected<std::size_t, IoError> write(const void* data, std::size_t size) override {
    return stream_.write(data, size);
  }
  std::expected<void, IoError> flush() override { return stream_.flush(); }
  std::expected<void, IoError> set_time_limits(std::chrono::milliseconds read,
                                               std::chrono::milliseconds write) override {
    return stream_.set_time_limits(read, write);
  }
  std::expected<bool, IoError> peer_closed() override {
    auto closed = stream_.peer_closed();
    ++checks;
    return closed;
  }

  std::atomic<int> checks{0};

 private:
  platform::LocalStream stream_;
};

TEST(ServerHalfClose, ASubscriberThatOnlyStopsSendingKeepsItsDeltas) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  WatchedStream server_end{platform::LocalStream(platform::OwnedHandle(fds[0]))};
  platform::LocalStream subscriber{platform::OwnedHandle(fds[1])};
  ASSERT_TRUE(subscriber.set_time_limits(10s, 10s));

  DigestHub hub;
  std::atomic<bool> ended{false};
  std::thread serving([&] {
    (void)handle_connection(
        server_end, hub, [](std::string_view, const DigestOverride&) { return digest({"one"}); });
    ended = true;
  });

  std::string request;
  ASSERT_TRUE(append_hello(request, Role::brain));
  ASSERT_TRUE(append_frame(request, subscribe_kind, DigestReq{"s", 0, {}}));
  ASSERT_TRUE(write_all(subscriber, request.data(), request.size()));
  ASSERT_EQ(::shutdown(fds[1], SHUT_WR), 0);
  auto first = receive_frame(subscriber);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->payload_as<DigestUpdate>(), (DigestUpdate{1, 0, digest({"one"}).turns}));

  // Two looks at the peer after it stopped sending: one whole look at least came after.
  const int seen = server_end.checks;
  ASSERT_TRUE(eventually([&] { return server_end.checks >= seen + 2 || ended; }));
  ASSERT_FALSE(ended) << "the relay ended for a peer that only stopped sending";
  // A look every so often, not a loop on input that stays ready.
  EXPECT_LE(server_end.checks - seen, 4);
  hub.publish("s", digest({"one", "two"}));
  auto next = receive_frame(subscriber);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(next->payload_as<DigestUpdate>(), (DigestUpdate{2, 1, {turn("two")}}));

  // Hung up entirely: the relay ends within the time it takes to look.
  subscriber = platform::LocalStream();
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 2s));
  serving.join();
  EXPECT_EQ(hub.subscriber_count("s"), 0u);
}

}  // namespace
}  // namespace kav::daemon
