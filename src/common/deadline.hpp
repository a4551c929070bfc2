#pragma once

#include <chrono>

namespace kav {

// A point no deadline reaches: the deadline of a wait without limit.
inline constexpr std::chrono::steady_clock::time_point no_deadline =
    std::chrono::steady_clock::time_point::max();

// `t` moved on by `d`, or no_deadline where the sum would pass the clock's last point: a limit
// too large for the clock is a wait without end, never one that wraps into the past and ends at
// once. A `d` of zero or less leaves `t`. Compared in `d`'s own unit, so that a limit too large
// for the clock's nanoseconds is never converted to them.
template <class Rep, class Period>
constexpr std::chrono::steady_clock::time_point saturating_add(
    std::chrono::steady_clock::time_point t, std::chrono::duration<Rep, Period> d) {
  using Clock = std::chrono::steady_clock;
  if (d <= d.zero()) return t;
  const Clock::duration room =
      t.time_since_epoch() < Clock::duration::zero() ? Clock::duration::max() : no_deadline - t;
  if (d >= std::chrono::floor<std::chrono::duration<Rep, Period>>(room)) return no_deadline;
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

// `limit` from now; a limit of zero or less is none, and so is one too large for the clock.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return no_deadline;
  return saturating_add(std::chrono::steady_clock::now(), limit);
}

// What is left until `deadline`, rounded up to whole milliseconds so that a wait given it does not
// end before the deadline by the rounding; zero once the deadline has passed. An OS wait can still
// end early (Windows counts its waits in timer ticks): a caller told of a time-out checks the
// clock against the deadline, and waits again for what is left while it has not passed.
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace kav
