// The hub under allocation failure: whichever allocation fails, publish and subscribe leave the
// session as it was or fully changed, and the hub goes on serving.

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "allocations.hpp"
#include "daemon/hub.hpp"
#include "delta_reading.hpp"

namespace kav::daemon {
namespace {

using testing::allocations_left;

term::Digest digest(const std::vector<std::string>& inputs) {
  term::Digest d;
  for (const auto& i : inputs) {
    term::Turn t;
    t.input = i;
    t.entries.push_back(term::digest_entry_agent("a reply long enough to need the heap"));
    d.turns.push_back(std::move(t));
  }
  return d;
}

// Runs `call` with the n-th allocation failing, for n = 0, 1, ... until it completes.
template <class Setup, class Call, class Check>
void for_each_failing_allocation(Setup setup, Call call, Check check) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    auto state = setup();
    bool completed = false;
    allocations_left = n;
    try {
      call(state);
      completed = true;
    } catch (const std::bad_alloc&) {
    }
    allocations_left = -1;
    check(state, completed);
    if (completed) return;
    ASSERT_LT(n, 10000);
  }
}

TEST(DigestHubFaults, PublishIsAllOrNothing) {
  const term::Digest before = digest({"a", "b"});
  const term::Digest after = digest({"a", "c", "d"});
  struct State {
    std::unique_ptr<DigestHub> hub = std::make_unique<DigestHub>();
    std::vector<Receiver<SharedDelta>> subscribers;
    term::Digest argument;
  };
  for_each_failing_allocation(
      [&] {
        State s;
        s.hub->publish("s", before);
        for (int i = 0; i < 3; ++i) s.subscribers.push_back(s.hub->subscribe("s").updates);
        s.argument = after;
        return s;
      },
      [](State& s) { s.hub->publish("s", std::move(s.argument)); },
      [&](State& s, bool completed) {
        auto now = s.hub->subscribe("s");
        ASSERT_TRUE(now.version == 1 || now.version == 2);
        ASSERT_TRUE(!completed || now.version == 2);
        EXPECT_EQ(now.digest, now.version == 1 ? before : after);
        for (auto& r : s.subscribers) {
          auto u = r.try_receive();
          if (now.version == 1) {
            // Unchanged: nothing sent, and the subscriber still listens.
            EXPECT_EQ(u.error(), ReceiveError::empty);
          } else if (u) {
            EXPECT_EQ(testing::read_delta(**u),
                      (DigestUpdate{2, 1, {after.turns[1], after.turns[2]}}));
          } else {
            // Changed, but this subscriber's queue could not take it: it was let go, so its
            // connection ends instead of silently missing a version.
            EXPECT_EQ(u.error(), ReceiveError::closed);
          }
        }
        // The hub still works.
        EXPECT_EQ(s.hub->publish("s", digest({"z"})).version, now.version + 1);
      });
}

TEST(DigestHubFaults, SubscribeIsAllOrNothing) {
  struct State {
    std::unique_ptr<DigestHub> hub = std::make_unique<DigestHub>();
    std::optional<Subscription> sub;
  };
  for_each_failing_allocation(
      [] {
        State s;
        s.hub->publish("s", digest({"a"}));
        return s;
      },
      [](State& s) { s.sub = s.hub->subscribe("s"); },
      [](State& s, bool completed) {
        EXPECT_EQ(s.hub->subscriber_count("s"), completed ? 1u : 0u);
        EXPECT_EQ(s.hub->publish("s", digest({"a", "b"})).version, 2u);
        if (completed) {
          EXPECT_EQ((*s.sub->updates.try_receive())->version, 2u);
        }
      });
}

}  // namespace
}  // namespace kav::daemon
