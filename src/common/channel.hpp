#pragma once

// A channel between threads: any number of senders, one receiver. A send never blocks; it fails
// once the receiver is gone. The receiver sees the channel closed once every sender is gone and
// every value sent has been taken.
//
// A channel may be given a capacity: the most that the values waiting in it may cost together, each
// value's cost given by its send. A receiver that falls that far behind is not waited for: the
// send that would pass the capacity cuts the channel instead, discarding what waits, and the
// receiver sees it closed at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/deadline.hpp"

namespace kav {

enum class ReceiveError {
  empty,      // nothing waiting yet (try_receive only)
  timed_out,  // nothing arrived within the time limit
  closed,     // nothing waiting and every sender gone
};

template <class T>
class Sender;
template <class T>
class Receiver;

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = unbounded);

namespace detail {

template <class T>
struct ChannelState {
  struct Waiting {
    T value;
    std::size_t cost;
  };

  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Waiting> queue;
  const std::size_t capacity;
  std::size_t queued_cost = 0;  // of the values in `queue`
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool cut = false;  // a send passed the capacity: closed for good
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;  // not connected: every send fails
  ~Sender() { release(); }

  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // False, with the value discarded, when the receiver is gone or the channel is cut. A value
  // whose cost would take the values waiting past the capacity cuts the channel.
  [[nodiscard]] bool send(T value, std::size_t cost = 0) {
    if (!state_) return false;
    auto& s = *state_;
    {
      std::unique_lock lock(s.mutex);
      if (!s.receiver_alive || s.cut) return false;
      if (cost > s.capacity - s.queued_cost) {
        s.cut = true;
        s.queue.clear();  // allocates nothing
        s.queued_cost = 0;
        lock.unlock();
        s.arrived.notify_all();
        return false;
      }
      s.queue.push_back({std::move(value), cost});
      s.queued_cost += cost;
    }
    s.arrived.notify_one();
    return true;
  }

  // False for a default-constructed or moved-from sender.
  bool has_channel() const noexcept { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // not connected: reads as closed
  ~Receiver() { release(); }
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), on_release_(std::exchange(other.on_release_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      on_release_ = std::exchange(other.on_release_, nullptr);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::expected<T, ReceiveError> try_receive() {
    if (!state_) return std::unexpected(ReceiveError::closed);
    std::unique_lock lock(state_->mutex);
    return take(lock, ReceiveError::empty);
  }

  // Waits as long as it takes: for a value, or for the last sender to go.
  std::expected<T, ReceiveError> receive() {
    if (!state_) return std::unexpected(ReceiveError::closed);
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [&] { return ready(); });
    return take(lock, ReceiveError::closed);
  }

  template <class Rep, class Period>
  std::expected<T, ReceiveError> receive_for(std::chrono::duration<Rep, Period> limit) {
    return receive_until(saturating_add(std::chrono::steady_clock::now(), limit));
  }

  std::expected<T, ReceiveError> receive_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(ReceiveError::closed);
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_until(lock, deadline, [&] { return ready(); });
    return take(lock, ReceiveError::timed_out);
  }

  // Runs `hook` once this receiver is gone (destroyed, or assigned over), on the thread that lets
  // it go, with no lock of the channel held; what it throws is ignored. It travels with a move.
  void on_release(std::function<void()> hook) noexcept { on_release_ = std::move(hook); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  bool ready() const { return !state_->queue.empty() || state_->senders == 0 || state_->cut; }

  // With the lock held: the oldest value, else closed when no sender is left or the channel is
  // cut, else `otherwise`.
  std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>&, ReceiveError otherwise) {
    auto& s = *state_;
    if (s.queue.empty()) {
      return std::unexpected(s.senders == 0 || s.cut ? ReceiveError::closed : otherwise);
    }
    T value = std::move(s.queue.front().value);
    s.queued_cost -= s.queue.front().cost;
    s.queue.pop_front();
    return value;
  }

  void release() noexcept {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();  // nobody will take them; clear() allocates nothing
      state_->queued_cost = 0;
    }
    state_.reset();
    if (on_release_) {
      auto hook = std::exchange(on_release_, nullptr);
      try {
        hook();
      } catch (...) {
      }
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::function<void()> on_release_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace kav
