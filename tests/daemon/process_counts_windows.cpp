/*
 * Counts this process's handles with GetProcessHandleCount, and its threads by walking a
 * system-wide thread snapshot and keeping the entries it owns; either count stays zero when its
 * call fails.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include "process_counts.hpp"

namespace kav::daemon::testing {

ProcessCounts process_counts() {
  ProcessCounts counts;
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) counts.handles = handles;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    const DWORD self = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set first.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == self) ++counts.threads;
    }
    ::CloseHandle(snapshot);
  }
  return counts;
}

}  // namespace kav::daemon::testing
