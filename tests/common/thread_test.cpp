/*
 * Checks start_thread: whatever the body throws (stop_thread, a standard exception or a plain int)
 * ends only that thread, and join returns normally. A failure to start comes back as an error
 * value instead of being thrown.
 */
#include "common/thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "support/thread_start.hpp"

namespace kav {
namespace {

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

TEST(StartThread, AFailureToStartIsAnError) {
  testing::expect_failed_start_reported([](const auto& body) { return start_thread(body); });
}

}  // namespace
}  // namespace kav
