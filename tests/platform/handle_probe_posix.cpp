/*
 * Makes a close-on-exec pipe with pipe2, aborting on failure, and judges a descriptor open when
 * fcntl F_GETFD succeeds on it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/handle_probe.hpp"

namespace kav::platform::testing {

std::pair<NativeHandle, NativeHandle> raw_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fds[0], fds[1]};
}

bool is_open(NativeHandle handle) { return ::fcntl(static_cast<int>(handle), F_GETFD) != -1; }

}  // namespace kav::platform::testing
