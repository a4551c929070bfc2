#include "common/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/thread_start.hpp"

namespace kav {
namespace {

using namespace std::chrono_literals;

TEST(StartThread, AnExceptionEndsOnlyTheThread) {
  const std::vector<std::function<void()>> throwers = {
      [] { stop_thread("stopped"); },
      [] { throw std::runtime_error("anything else"); },
      [] { throw 42; },
  };
  for (const auto& thrower : throwers) {
    bool ran = false;
    auto thread = start_thread([&] {
      ran = true;
      thrower();
    });
    ASSERT_TRUE(thread.has_value()) << thread.error().to_string();
    thread->join();
    EXPECT_TRUE(ran);
  }
}

TEST(StartThread, ADetachedThreadRunsWhatItWasGiven) {
  std::promise<int> result;
  auto done = result.get_future();
  auto owned = std::make_shared<int>(7);
  ASSERT_TRUE(start_detached([owned = std::move(owned), &result] {
                result.set_value(*owned);
                stop_thread("after the work");
              }).has_value());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);
}

TEST(StartThread, AFailureToStartIsAnError) {
  testing::expect_failed_start_reported([](const auto& body) { return start_thread(body); });
}

}  // namespace
}  // namespace kav
