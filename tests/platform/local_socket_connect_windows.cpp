// Connecting to a server that takes no connection: a pipe whose instances are all taken.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "platform/endpoint_names.hpp"
#include "platform/local_socket.hpp"

namespace kav::platform {
namespace {

using namespace std::chrono_literals;

TEST(LocalSocketConnect, GivesUpOnAServerWhoseInstancesAreTaken) {
  const auto name = testing::unique_endpoint();
  auto listener = listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  // One accept offers the listener's instances; clients take them all, and no new one comes until
  // the listener accepts again.
  std::vector<LocalStream> clients;
  auto first = std::async(std::launch::async, [&] { return listener->accept(); });
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    auto attempt = std::async(std::launch::async, [&] { return connect(name); });
    const bool ended = attempt.wait_for(30s) == std::future_status::ready;
    // Accepting offers a new instance to a connect still waiting, so that the test ends either way.
    if (!ended) (void)listener->accept();
    auto stream = attempt.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ended) << "connect still waited after 30 s";
    if (stream) {
      clients.push_back(std::move(*stream));
      ASSERT_LT(clients.size(), 200u) << "the instances never ran out";
      continue;
    }
    EXPECT_EQ(stream.error().kind, IoErrorKind::timed_out) << stream.error().to_string();
    EXPECT_GE(took, connect_limit - 100ms);
    EXPECT_LT(took, connect_limit + 10s);
    break;
  }
  EXPECT_TRUE(first.get().has_value());
}

}  // namespace
}  // namespace kav::platform
