// Connecting to a server that takes no connection: a pipe whose one instance is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/endpoint_names.hpp"
#include "platform/local_socket.hpp"

namespace kav::platform {
namespace {

using namespace std::chrono_literals;

TEST(LocalSocketConnect, GivesUpOnAServerWhoseInstancesAreTaken) {
  const auto name = testing::unique_endpoint();
  auto listener = listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  // Takes the one instance waiting; no new one comes until the listener accepts.
  auto first = connect(name);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();

  auto attempt = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto stream = connect(name);
    return std::pair{std::move(stream), std::chrono::steady_clock::now() - start};
  });
  const bool ended = attempt.wait_for(30s) == std::future_status::ready;
  // Accepting offers a new instance to a connect still waiting, so that the test ends either way.
  if (!ended) (void)listener->accept();
  auto [stream, took] = attempt.get();

  EXPECT_TRUE(ended) << "connect still waited after 30 s";
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, IoErrorKind::timed_out) << stream.error().to_string();
  EXPECT_GE(took, connect_limit - 100ms);
  EXPECT_LT(took, connect_limit + 10s);
}

}  // namespace
}  // namespace kav::platform
