#pragma once

// Every allocation of the daemon's tests passes through here, so that a test can make this
// thread's allocations fail, or count what this thread holds.

#include <cstdint>

namespace kav::daemon::testing {

// Allocations on this thread fail once this many have succeeded; negative: never.
extern thread_local long allocations_left;

// Bytes allocated on this thread less those freed on it; only differences mean anything.
std::int64_t thread_heap_bytes();

}  // namespace kav::daemon::testing
