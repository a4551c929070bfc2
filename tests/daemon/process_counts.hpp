#pragma once

#include <cstddef>

namespace kav::daemon::testing {

// What the process holds right now: open descriptors (handles on Windows) and running threads.
struct ProcessCounts {
  std::size_t handles = 0;
  std::size_t threads = 0;
};

ProcessCounts process_counts();

}  // namespace kav::daemon::testing
