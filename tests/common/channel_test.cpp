/*
 * Exercises the channel that make_channel returns as a sender and receiver pair sharing one queue.
 * The tests fix its observable rules: values arrive in send order, and the channel closes once
 * every sender copy is gone or once a send passes the capacity. A send fails once the receiver is
 * gone, and a timed receive gives up at its limit. The receiver's release hook runs once, when it
 * is finally let go. Two tests use threads to check blocking receives and many concurrent senders.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kav {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ValuesArriveInOrderAndTryReceiveTellsEmptyFromClosed) {
  auto [tx, rx] = make_channel<std::string>();
  // With a live sender and nothing queued the result is empty, not closed, so a polling loop can
  // tell waiting from finished.
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::empty);
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.try_receive().value(), "a");
  EXPECT_EQ(rx.receive().value(), "b");
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::empty);

  // What was sent before the last sender went is still delivered; then the channel is closed.
  ASSERT_TRUE(tx.send("c"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive().value(), "c");
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::closed);
  EXPECT_EQ(rx.receive().error(), ReceiveError::closed);
  // Even an hour's limit returns at once, because no sender is left to deliver anything.
  EXPECT_EQ(rx.receive_for(1h).error(), ReceiveError::closed);
}

TEST(Channel, ClosesOnlyWhenEveryCopyOfTheSenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  auto copy = std::make_unique<Sender<int>>(tx);
  Sender<int> assigned;
  // A copy made by assignment keeps the channel open just as the copy-constructed one does.
  assigned = tx;
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::empty);
  // Overwriting with a default Sender lets go of the copy it held; the copy on the heap still
  // keeps the channel open.
  assigned = Sender<int>();
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::empty);
  ASSERT_TRUE(copy->send(7));
  copy.reset();
  // The value sent just before the last copy went is still received, and only after that does
  // receive report closed.
  EXPECT_EQ(rx.receive().value(), 7);
  EXPECT_EQ(rx.receive().error(), ReceiveError::closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::vector<int>>();
  ASSERT_TRUE(tx.send({1, 2}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send({3}));
  // Default-constructed ends belong to no channel: a send fails, and a receive reports closed
  // instead of blocking.
  EXPECT_FALSE(Sender<int>().send(1));
  EXPECT_EQ(Receiver<int>().receive().error(), ReceiveError::closed);
}

TEST(Channel, TimedReceiveGivesUpAtItsLimit) {
  auto [tx, rx] = make_channel<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_for(30ms).error(), ReceiveError::timed_out);
  // Only a lower bound is checked, so a slow machine cannot fail this.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A value already waiting is taken even with no time at all.
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.receive_for(0ms).value(), 5);
}

TEST(Channel, BlockedReceiverWakesForAValueAndForTheLastSenderGoing) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::expected<int, ReceiveError>> got;
  std::thread reader([&, rx = std::move(rx)]() mutable {
    for (int i = 0; i < 3; ++i) got.push_back(rx.receive_for(20s));
  });
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(tx.send(i));
  });
  writer.join();
  reader.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value(), 0);
  EXPECT_EQ(got[1].value(), 1);
  // The third receive wakes because the writer's copy of tx is destroyed when its thread function
  // ends, which closes the channel.
  EXPECT_EQ(got[2].error(), ReceiveError::closed);
}

TEST(Channel, ASendPastTheCapacityCutsTheChannelAndDiscardsWhatWaits) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(10);
  const auto value = std::make_shared<int>(1);
  // The second argument is a weight counted against the capacity of 10: 4 + 6 fills it exactly,
  // taking the first value leaves 6, adding 4 makes 10 again, and the next 1 would make 11.
  ASSERT_TRUE(tx.send(value, 4));
  ASSERT_TRUE(tx.send(value, 6));  // exactly full
  EXPECT_TRUE(rx.try_receive().has_value());
  ASSERT_TRUE(tx.send(value, 4));  // what was taken no longer counts
  EXPECT_FALSE(tx.send(value, 1));
  // A sender is left, yet the receiver sees the channel closed at once, and nothing sent is kept.
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_EQ(rx.try_receive().error(), ReceiveError::closed);
  EXPECT_EQ(rx.receive().error(), ReceiveError::closed);
  // After the cut even a zero weight is refused.
  EXPECT_FALSE(tx.send(value, 0));
}

TEST(Channel, TheReleaseHookRunsOnceTheReceiverIsGone) {
  Sender<int> tx;
  Receiver<int> rx;
  std::tie(tx, rx) = make_channel<int>();
  int runs = 0;
  bool sent_in_hook = true;
  rx.on_release([&] {
    ++runs;
    sent_in_hook = tx.send(1);
  });
  Receiver<int> moved = std::move(rx);  // moving is not letting go
  { auto moved_from = std::move(rx); }
  EXPECT_EQ(runs, 0);
  moved = Receiver<int>();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(sent_in_hook);  // the receiver was already gone for the senders
  moved = Receiver<int>();
  // The default Receiver has no hook, so replacing it runs nothing more.
  EXPECT_EQ(runs, 1);
}

TEST(Channel, ManySendersLoseNothing) {
  constexpr int senders = 8, each = 2000;
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    // Each thread captures its own copy of tx, and the main thread then drops its own, so the
    // channel closes only after every thread finishes.
    threads.emplace_back([s, tx]() mutable {
      for (int i = 0; i < each; ++i) EXPECT_TRUE(tx.send(s * each + i));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(senders, -1);
  int count = 0;
  for (auto v = rx.receive_for(20s); v; v = rx.receive_for(20s)) {
    // Each sender's values keep their order.
    EXPECT_GT(*v % each, last[*v / each]);
    last[*v / each] = *v % each;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, senders * each);
}

}  // namespace
}  // namespace kav
