#include <windows.h>

#include <memory>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/thread.hpp"

namespace kav::platform {

namespace {

DWORD WINAPI run_task(void* task) {
  const std::unique_ptr<DetachedTask> owned(static_cast<DetachedTask*>(task));
  owned->run();
  return 0;
}

}  // namespace

// CreateThread serves: the C runtime is a DLL here, which keeps its per-thread data itself.
std::expected<void, IoError> start_detached_task(std::unique_ptr<DetachedTask> task) {
  HANDLE thread = CreateThread(nullptr, 0, run_task, task.get(), 0, nullptr);
  if (thread == nullptr) return std::unexpected(last_os_error(thread_start_failed));
  (void)task.release();  // the thread's now
  CloseHandle(thread);
  return {};
}

}  // namespace kav::platform
