// Connecting to a server that takes no connection: a listener whose backlog is full.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "platform/endpoint_names.hpp"
#include "platform/local_socket.hpp"

namespace kav::platform {
namespace {

using namespace std::chrono_literals;

TEST(LocalSocketConnect, GivesUpOnAServerWhoseBacklogIsFull) {
  const auto name = testing::unique_endpoint();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);

  // A raw listener with the smallest backlog, which never accepts, filled up.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, address, len), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    queued.push_back(fd);
    if (::connect(fd, address, len) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
  }

  auto attempt = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto stream = connect(name);
    return std::pair{std::move(stream), std::chrono::steady_clock::now() - start};
  });
  const bool ended = attempt.wait_for(30s) == std::future_status::ready;
  ::close(listener);  // a connect still waiting is refused now, so that the test ends either way
  auto [stream, took] = attempt.get();
  for (const int fd : queued) ::close(fd);

  EXPECT_TRUE(ended) << "connect still waited after 30 s";
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, IoErrorKind::timed_out) << stream.error().to_string();
  EXPECT_GE(took, connect_limit - 100ms);
  EXPECT_LT(took, connect_limit + 10s);
}

}  // namespace
}  // namespace kav::platform
