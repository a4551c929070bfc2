/*
 * Closes OwnedHandle's HANDLE on Windows; a failed CloseHandle is ignored.
 */
#include "platform/handle_windows.hpp"

namespace kav::platform {

void OwnedHandle::close(NativeHandle handle) noexcept { ::CloseHandle(as_handle(handle)); }

}  // namespace kav::platform
