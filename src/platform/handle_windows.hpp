#pragma once

// For the Windows files of the platform layer only: OwnedHandle to and from HANDLE.
#include <windows.h>

#include "platform/handle.hpp"

namespace kav::platform {

inline HANDLE as_handle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline HANDLE as_handle(const OwnedHandle& handle) { return as_handle(handle.get()); }
inline OwnedHandle owned(HANDLE handle) {
  return OwnedHandle(reinterpret_cast<NativeHandle>(handle));
}

}  // namespace kav::platform
