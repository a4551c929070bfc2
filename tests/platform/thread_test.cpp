#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_start.hpp"

namespace kav::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A body ends, even by an exception, and then what it owns is destroyed, on its own thread.
TEST(StartDetached, RunsItsBodyThenDestroysIt) {
  struct Owned {
    std::promise<bool> destroyed;
    bool ran = false;
    ~Owned() { destroyed.set_value(ran); }
  };
  auto owned = std::make_unique<Owned>();
  auto destroyed = owned->destroyed.get_future();
  ASSERT_TRUE(start_detached([owned = std::move(owned)] {
                owned->ran = true;
                stop_thread("after the work");
              }).has_value());
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(destroyed.get());
}

TEST(StartDetached, AFailureToStartIsAnError) {
  testing::expect_failed_start_reported([](const auto& body) { return start_detached(body); });
}

// What became of one body of the churn below.
struct Trace {
  std::atomic<int> runs{0};
  std::atomic<int> destructions{0};
  bool handed = false;   // given to start_detached; set by its starter
  bool refused = false;  // start_detached reported that no thread could start
};

struct Churn {
  explicit Churn(std::size_t bodies) : traces(bodies) {}

  std::vector<Trace> traces;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t unfinished = 0;
};

// What a body owns: its destruction finishes the body, whether that ran or not. It keeps the
// churn alive, for the one that a failed test leaves behind.
struct Owned {
  std::shared_ptr<Churn> churn;
  Trace& trace;
  ~Owned() {
    trace.destructions.fetch_add(1);
    {
      const std::lock_guard lock(churn->mutex);
      --churn->unfinished;
    }
    churn->changed.notify_all();
  }
};

// Many threads each start many short bodies, so that new threads start while others end: each
// body runs once and what it owns is destroyed once, or its start is reported as failed and it
// never runs. None is lost, none starts on what another thread left behind. (Wine refuses some
// starts when other processes churn threads too: reported, not lost.)
TEST(StartDetached, EveryBodyRunsOnceUnderChurn) {
  constexpr std::size_t starters = 64;
  constexpr std::size_t per_starter = 75;
  constexpr std::size_t most_unfinished = 1000;
  constexpr std::size_t bodies = starters * per_starter;
  const auto deadline = steady_clock::now() + 120s;  // far beyond a sound run, even under Wine
  const auto churn = std::make_shared<Churn>(bodies);
  std::atomic<int> stalled_starters{0};

  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < starters; ++s) {
    threads.emplace_back([&, s] {
      for (std::size_t k = 0; k < per_starter; ++k) {
        {
          std::unique_lock lock(churn->mutex);
          if (!churn->changed.wait_until(lock, deadline,
                                         [&] { return churn->unfinished < most_unfinished; })) {
            stalled_starters.fetch_add(1);
            return;
          }
          ++churn->unfinished;
        }
        Trace& trace = churn->traces[s * per_starter + k];
        trace.handed = true;
        auto started = start_detached([owned = std::make_unique<Owned>(churn, trace)] {
          // Like the system's bodies, it uses the threads library on its thread, which then
          // keeps a record of that thread until it ends.
          (void)std::this_thread::get_id();
          owned->trace.runs.fetch_add(1);
        });
        trace.refused = !started.has_value();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  {
    // The last few hundred bodies end in moments; a lost one never does.
    std::unique_lock lock(churn->mutex);
    churn->changed.wait_until(lock, steady_clock::now() + 20s,
                              [&] { return churn->unfinished == 0; });
  }

  EXPECT_EQ(stalled_starters.load(), 0);
  std::size_t refused = 0;
  std::size_t faulty = 0;
  std::string first_fault;
  for (std::size_t id = 0; id < bodies; ++id) {
    const Trace& trace = churn->traces[id];
    if (!trace.handed) continue;
    refused += trace.refused ? 1 : 0;
    const int runs = trace.runs.load();
    const int destructions = trace.destructions.load();
    if (runs == (trace.refused ? 0 : 1) && destructions == 1) continue;
    if (faulty++ == 0) {
      first_fault = "body " + std::to_string(id) + ": ran " + std::to_string(runs) +
                    " times, destroyed " + std::to_string(destructions) + " times" +
                    (trace.refused ? ", after a failed start" : "");
    }
  }
  EXPECT_EQ(faulty, 0u) << "bodies lost or run twice; the first: " << first_fault;
  EXPECT_LT(refused, bodies) << "no thread started at all";
  if (refused > 0) std::printf("note: %zu of %zu starts were refused\n", refused, bodies);
}

}  // namespace
}  // namespace kav::platform
