/*
 * Runs the body on a Win32 thread, blocks until it ends, then closes the handle.
 */
#include <windows.h>

#include <cstdlib>

#include "support/small_stack.hpp"

namespace kav::testing {

void run_on_small_stack(std::size_t bytes, const std::function<void()>& body) {
  auto run = [](void* arg) -> DWORD {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
  };
  // The flag makes `bytes` the reserved stack size rather than the initial commit.
  HANDLE thread = ::CreateThread(nullptr, bytes, run, const_cast<std::function<void()>*>(&body),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) std::abort();
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}

}  // namespace kav::testing
