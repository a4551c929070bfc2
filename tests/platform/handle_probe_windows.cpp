/*
 * Makes an anonymous pipe with CreatePipe, aborting on failure, and judges a handle open when
 * GetHandleInformation succeeds on it, casting between HANDLE and NativeHandle in both directions.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/handle_probe.hpp"

namespace kav::platform::testing {

std::pair<NativeHandle, NativeHandle> raw_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) std::abort();
  return {reinterpret_cast<NativeHandle>(read), reinterpret_cast<NativeHandle>(write)};
}

bool is_open(NativeHandle handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
}

}  // namespace kav::platform::testing
