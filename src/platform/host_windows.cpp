#include <windows.h>

#include "platform/host.hpp"

namespace kav::platform {

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

bool running_under_wine() {
  // Wine's ntdll exports its version; Windows' own ntdll has no such function.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kav::platform
