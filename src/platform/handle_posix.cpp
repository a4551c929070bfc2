#include <unistd.h>

#include "platform/handle.hpp"

namespace kav::platform {

// Not retried on EINTR: Linux has released the descriptor by then, and another thread may have
// been given the same number.
void OwnedHandle::close(NativeHandle handle) noexcept { ::close(static_cast<int>(handle)); }

}  // namespace kav::platform
