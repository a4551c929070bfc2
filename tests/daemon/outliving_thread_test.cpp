// The leak check at exit covers the threads that servers run on in these tests: a leak made there
// is reported, and what such a thread holds on its stack is not, however many thread ids the
// program went through first. Each case runs in a child of its own, which ends with the check.
#include "support/outliving_thread.hpp"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> body_ran{false};

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts `body` on an outliving thread, waits until it has run up to its wait, and exits.
template <class Body>
[[noreturn]] void run_then_exit(Body body) {
  kav::testing::start_outliving_thread(body);
  while (!body_ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

bool exited_with_failure(int status) { return !::testing::ExitedWithCode(0)(status); }

TEST(OutlivingThread, ALeakOnItIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_then_exit([] {
                (void)new char[4096];
                body_ran = true;
                wait_forever();
              }),
              exited_with_failure, "LeakSanitizer: detected memory leaks");
}

TEST(OutlivingThread, WhatItsStackHoldsIsNotReportedAfterThreadIdsWereReused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  long pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  if (pid_max <= 0 || pid_max > 65'536) {
    GTEST_SKIP() << "thread ids go up to " << pid_max << ": too many to go through";
  }
  EXPECT_EXIT(
      {
        // Joinable threads, one after the other, until the kernel hands out an id again.
        std::set<long> seen;
        for (long started = 0; started < 4 * pid_max; ++started) {
          long id = 0;
          std::thread([&id] { id = syscall(SYS_gettid); }).join();
          if (!seen.insert(id).second) break;
        }
        run_then_exit([] {
          char* volatile held = new char[77];
          std::memset(held, 1, 77);
          body_ran = true;
          wait_forever();
        });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#endif
