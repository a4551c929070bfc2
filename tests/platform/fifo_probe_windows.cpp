#include "platform/fifo_probe.hpp"

namespace kav::platform::testing {

// Named pipes live outside the file system on Windows.
bool make_fifo(const std::filesystem::path&) { return false; }

}  // namespace kav::platform::testing
