/*
 * Reads a file's tail on POSIX: it opens without waiting, uses fstat to refuse anything but a
 * regular file, takes the range from file_tail_start, then fills the buffer with pread at absolute
 * offsets until it is full or the file ends early.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_tail.hpp"
#include "platform/handle.hpp"
#include "platform/os_error.hpp"

namespace kav::platform {

std::expected<FileTail, IoError> read_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes,
                                                std::uint64_t max_file_bytes) {
  const std::string what = "cannot read '" + path.string() + "'";
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const OwnedHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(os_error(what, errno));
  const int fd = static_cast<int>(file.get());
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(what, errno));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, what + ": not a regular file"));
  }
  // A negative st_size is taken as 0, so it cannot wrap into a huge unsigned count.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  const auto start = file_tail_start(size, max_bytes, max_file_bytes, what);
  if (!start) return std::unexpected(start.error());
  FileTail tail;
  tail.whole = *start == 0;
  tail.bytes.resize(static_cast<std::size_t>(size - *start));
  std::size_t done = 0;
  while (done < tail.bytes.size()) {
    // pread takes its offset as an argument, so after EINTR the retry reads the same range again.
    const ssize_t n = ::pread(fd, tail.bytes.data() + done, tail.bytes.size() - done,
                              static_cast<off_t>(*start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(what, errno));
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  tail.bytes.resize(done);
  return tail;
}

}  // namespace kav::platform
