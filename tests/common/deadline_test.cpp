#include "common/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A limit is added to the clock without ever wrapping: one too large for it is no end, in any
// unit, even one whose count would overflow if turned into the clock's nanoseconds first.
TEST(Deadline, ALimitTooLargeForTheClockIsNoEnd) {
  const auto now = Clock::now();
  EXPECT_EQ(saturating_add(now, std::chrono::milliseconds::max()), no_deadline);
  EXPECT_EQ(saturating_add(now, std::chrono::hours(24 * 365 * 1000)), no_deadline);
  EXPECT_EQ(saturating_add(now, std::chrono::nanoseconds::max()), no_deadline);
  EXPECT_EQ(saturating_add(now, no_deadline - now), no_deadline);
  EXPECT_EQ(saturating_add(now, 1500ms), now + 1500ms);
  EXPECT_EQ(saturating_add(now, (no_deadline - now) - 1ns), no_deadline - 1ns);
  EXPECT_EQ(saturating_add(now, 0ms), now);
  EXPECT_EQ(saturating_add(now, -5s), now);

  EXPECT_EQ(deadline_after(std::chrono::milliseconds::max()), no_deadline);
  EXPECT_EQ(deadline_after(0ms), no_deadline);
  const auto soon = deadline_after(60s);
  EXPECT_GT(soon, now);
  EXPECT_LE(soon, Clock::now() + 60s);
  EXPECT_GT(time_left(no_deadline), std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace kav
