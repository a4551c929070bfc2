#pragma once

#include <chrono>

namespace kav {

// A point no deadline reaches: the deadline of a wait without limit.
inline constexpr std::chrono::steady_clock::time_point no_deadline =
    std::chrono::steady_clock::time_point::max();

// `limit` from now; a limit of zero or less is none.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return no_deadline;
  return std::chrono::steady_clock::now() + limit;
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
