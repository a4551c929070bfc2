#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fifos.hpp"

namespace kav::testing {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

void release_fifo_readers(const std::filesystem::path& fifo) {
  // Without a reader the open fails at once (ENXIO) rather than waiting.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace kav::testing
