#include "support/outliving_thread.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <condition_variable>
#include <deque>
#include <mutex>
#endif

namespace kav::testing {

#if defined(__SANITIZE_ADDRESS__)

namespace {

// Threads started while the program starts, each waiting for one body to run. A thread started
// then cannot reuse the id of an earlier thread of the process: the kernel hands out ids in turn,
// and none has ended yet.
class Reserve {
 public:
  Reserve() {
    for (std::size_t i = 0; i < outliving_threads; ++i) {
      std::thread([this] { wait_and_run(); }).detach();
    }
  }

  // False when every thread has been given a body.
  bool run(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (given_ == outliving_threads) return false;
    ++given_;
    bodies_.push_back(std::move(body));
    ready_.notify_one();
    return true;
  }

 private:
  void wait_and_run() {
    std::function<void()> body;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !bodies_.empty(); });
      body = std::move(bodies_.front());
      bodies_.pop_front();
    }
    body();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> bodies_;
  std::size_t given_ = 0;
};

// Never destroyed: its threads wait on it until the process ends.
Reserve& reserve() {
  static auto* const threads = new Reserve;
  return *threads;
}

// Before main, and so before any test starts a thread of its own.
[[maybe_unused]] const bool reserve_started = (reserve(), true);

}  // namespace

void start_outliving_thread(std::function<void()> body) {
  if (!reserve().run(std::move(body))) {
    ADD_FAILURE() << "more than " << outliving_threads
                  << " outliving threads asked for: raise kav::testing::outliving_threads";
  }
}

#else

void start_outliving_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

#endif

}  // namespace kav::testing
