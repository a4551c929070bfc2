#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

namespace kav::testing {

// Hands `start` (start_thread, start_detached) a body that cannot be copied into a thread, which
// stands for a thread that cannot start: the failure must come back as a value, the body never
// run.
template <class Start>
void expect_failed_start_reported(Start start) {
  struct Uncopyable {
    bool* ran;
    explicit Uncopyable(bool* r) : ran(r) {}
    Uncopyable(const Uncopyable&) { throw std::runtime_error("no copy"); }
    void operator()() const { *ran = true; }
  };
  bool ran = false;
  const Uncopyable body(&ran);
  const auto started = start(body);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "failed to spawn thread");
  EXPECT_FALSE(ran);
}

}  // namespace kav::testing
