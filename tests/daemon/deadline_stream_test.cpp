#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/frame.hpp"

namespace kav::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A peer whose waits the OS ends early: each call given a limit waits `early(limit)` and fails as
// timed out, until the peer's bytes are due (`ready_at`), when a read gets them and a write is
// taken. Without a limit it waits until they are due.
class EarlyTimeoutStream final : public platform::ByteStream {
 public:
  using Early = std::chrono::milliseconds (*)(std::chrono::milliseconds limit);

  EarlyTimeoutStream(Early early, Clock::time_point ready_at)
      : early_(early), ready_at_(ready_at) {}

  std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override {
    if (auto ready = wait(read_limit_); !ready) return std::unexpected(ready.error());
    const std::size_t n = std::min(size, sent_.size());
    std::memcpy(buffer, sent_.data(), n);
    sent_.erase(0, n);
    return n;
  }
  std::expected<std::size_t, IoError> write(const void*, std::size_t size) override {
    if (auto ready = wait(write_limit_); !ready) return std::unexpected(ready.error());
    return size;
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<void, IoError> set_time_limits(std::chrono::milliseconds read,
                                               std::chrono::milliseconds write) override {
    read_limit_ = read;
    write_limit_ = write;
    return {};
  }

  int calls = 0;

 private:
  // Whether the bytes are due is told by the clock after the wait, not by how long the wait was
  // meant to be: on a loaded machine a sleep can end long after it was due.
  std::expected<void, IoError> wait(std::chrono::milliseconds limit) {
    ++calls;
    auto until = ready_at_;
    if (limit.count() > 0) until = std::min(until, Clock::now() + early_(limit));
    std::this_thread::sleep_until(until);
    if (Clock::now() < ready_at_) {
      return std::unexpected(IoError(IoErrorKind::timed_out, "time limit reached"));
    }
    return {};
  }

  const Early early_;
  const Clock::time_point ready_at_;
  std::string sent_ = "answer";
  std::chrono::milliseconds read_limit_{0};
  std::chrono::milliseconds write_limit_{0};
};

// However early the stream's own waits end, a deadline stream reports a time-out only once its
// deadline has passed, and a peer whose bytes come before the deadline is heard.
TEST(DeadlineStream, ATimeOutIsNeverReportedBeforeTheDeadline) {
  constexpr auto limit = 200ms;
  struct Case {
    const char* what;
    EarlyTimeoutStream::Early early;
  };
  const Case cases[] = {
      {"a tick early", [](std::chrono::milliseconds l) { return std::max(l - 4ms, 0ms); }},
      {"at half the limit", [](std::chrono::milliseconds l) { return l / 2; }},
      {"at once", [](std::chrono::milliseconds) { return 0ms; }},
  };
  for (const auto& c : cases) {
    for (const bool reading : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (reading ? ", read" : ", write"));
      // A peer that never answers.
      EarlyTimeoutStream silent(c.early, Clock::time_point::max());
      // The clock starts before the deadline is taken: started after it, a thread put off between
      // the two would measure less than the limit that the stream was given.
      const auto start = Clock::now();
      DeadlineStream stream(silent, limit, "no answer in time");
      char byte = 0;
      auto r = reading ? stream.read(&byte, 1) : stream.write(&byte, 1);
      const auto took = Clock::now() - start;
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoErrorKind::timed_out);
      EXPECT_EQ(r.error().message, "no answer in time");
      EXPECT_GE(took, limit);
      EXPECT_LT(took, 5s);

      // A peer that answers at 60% of the limit: after the first wait has ended early where it
      // ends by half the limit, within the first wait where it ends a tick early.
      EarlyTimeoutStream slow(c.early, Clock::now() + limit * 3 / 5);
      DeadlineStream in_time(slow, limit, "no answer in time");
      auto answered = reading ? in_time.read(&byte, 1) : in_time.write(&byte, 1);
      ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
      EXPECT_EQ(*answered, 1u);
    }
  }
}

TEST(DeadlineStream, APassedDeadlineFailsWithoutCallingTheStream) {
  EarlyTimeoutStream ready([](std::chrono::milliseconds) { return 0ms; }, Clock::now());
  DeadlineStream stream(ready, Clock::now() - 1ms, "too late");
  char byte = 0;
  auto r = stream.read(&byte, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::timed_out);
  EXPECT_EQ(ready.calls, 0);
}

}  // namespace
}  // namespace kav::daemon
