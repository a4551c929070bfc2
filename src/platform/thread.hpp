#pragma once

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/io_error.hpp"
#include "common/thread.hpp"

// Threads that nobody waits for. On Windows they are the OS's own threads rather than the
// threads library's, whose record of a detached thread can be handed to a new thread while the
// old one is still ending: the new thread then starts without its body.
namespace kav::platform {

// A body on the heap, owned by its thread once that has started.
class DetachedTask {
 public:
  virtual ~DetachedTask() = default;
  virtual void run() noexcept = 0;
};

// Starts a thread that runs `task` and then destroys it. When no thread can be started, `task`
// is destroyed here without running and the failure comes back.
std::expected<void, IoError> start_detached_task(std::unique_ptr<DetachedTask> task);

// start_thread for a thread that nobody waits for.
template <class Body>
std::expected<void, IoError> start_detached(Body&& body) {
  struct Task final : DetachedTask {
    std::decay_t<Body> body;
    explicit Task(Body&& b) : body(std::forward<Body>(b)) {}
    void run() noexcept override { run_guarded(body); }
  };
  std::unique_ptr<DetachedTask> task;
  try {
    task = std::make_unique<Task>(std::forward<Body>(body));
  } catch (...) {
    return std::unexpected(thread_start_error());
  }
  return start_detached_task(std::move(task));
}

}  // namespace kav::platform
