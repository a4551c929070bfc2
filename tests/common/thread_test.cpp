#include "common/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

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

// A body that cannot be handed to the new thread stands for a thread that cannot start: the
// failure comes back as a value and the body never runs.
TEST(StartThread, AFailureToStartIsAnError) {
  struct Uncopyable {
    bool* ran;
    explicit Uncopyable(bool* r) : ran(r) {}
    Uncopyable(const Uncopyable&) { throw std::runtime_error("no copy"); }
    void operator()() const { *ran = true; }
  };
  bool ran = false;
  const Uncopyable body(&ran);
  auto thread = start_thread(body);
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().message, "failed to spawn thread");
  EXPECT_FALSE(start_detached(body).has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kav
