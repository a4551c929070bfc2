#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/file_replace.hpp"
#include "platform/os_error.hpp"

namespace kav::platform {

namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error("cannot create " + quoted(path), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error("cannot write " + quoted(path), code));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(os_error("cannot close " + quoted(path), errno));
  }
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(os_error("cannot rename " + quoted(from) + " to " + quoted(to), errno));
  }
  return {};
}

bool is_transient_replace_code(int os_code) {
  return os_code == EACCES || os_code == EPERM || os_code == EBUSY;
}

}  // namespace kav::platform
