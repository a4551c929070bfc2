#pragma once

// An unbounded channel between threads: any number of senders, one receiver. A send never
// blocks; it fails once the receiver is gone. The receiver sees the channel closed once every
// sender is gone and every value sent has been taken.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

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

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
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

  // False, with the value discarded, when the receiver is gone.
  [[nodiscard]] bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->arrived.notify_one();
    return true;
  }

  // False for a default-constructed or moved-from sender.
  bool has_channel() const noexcept { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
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
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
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
    return receive_until(std::chrono::steady_clock::now() + limit);
  }

  std::expected<T, ReceiveError> receive_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(ReceiveError::closed);
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_until(lock, deadline, [&] { return ready(); });
    return take(lock, ReceiveError::timed_out);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  bool ready() const { return !state_->queue.empty() || state_->senders == 0; }

  // With the lock held: the oldest value, else closed when no sender is left, else `otherwise`.
  std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>&, ReceiveError otherwise) {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? ReceiveError::closed : otherwise);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();  // nobody will take them; clear() allocates nothing
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace kav
