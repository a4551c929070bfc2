/*
 * Creates a FIFO through POSIX mkfifo, readable and writable only by its owner.
 */
#include <sys/stat.h>

#include "platform/fifo_probe.hpp"

namespace kav::platform::testing {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace kav::platform::testing
