/*
 * Counts descriptors and threads as the entries of /proc/self/fd and /proc/self/task;
 * directory_iterator never lists the dot entries.
 */
#include <filesystem>

#include "process_counts.hpp"

namespace kav::daemon::testing {

namespace {

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

}  // namespace

ProcessCounts process_counts() { return {entries("/proc/self/fd"), entries("/proc/self/task")}; }

}  // namespace kav::daemon::testing
