/*
 * Starts a detached POSIX thread for a heap task; the caller's unique_ptr keeps the task until
 * pthread_create succeeds, so every failure path destroys it unrun.
 */
#include <pthread.h>

#include <memory>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/thread.hpp"

namespace kav::platform {

namespace {

void* run_task(void* task) {
  // Adopted first, so the task is destroyed when run returns, as no one joins this thread.
  const std::unique_ptr<DetachedTask> owned(static_cast<DetachedTask*>(task));
  owned->run();
  return nullptr;
}

}  // namespace

std::expected<void, IoError> start_detached_task(std::unique_ptr<DetachedTask> task) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return std::unexpected(os_error(thread_start_failed, rc));
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_task, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(thread_start_failed, rc));
  (void)task.release();  // the thread's now
  return {};
}

}  // namespace kav::platform
