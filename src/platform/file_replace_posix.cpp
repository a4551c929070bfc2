#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/file_replace.hpp"
#include "platform/os_error.hpp"

namespace kav::platform {

namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Writes every byte; errors name `path`.
std::expected<void, IoError> write_all(int fd, const std::filesystem::path& path,
                                       std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot write " + quoted(path), errno));
    }
    if (n == 0) {
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return std::unexpected(os_error("cannot open " + quoted(path), errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_error("cannot read " + quoted(path), code));
  }
  ::close(fd);
  return text;
}

std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(os_error("cannot create " + quoted(path), errno));
  auto result = write_all(fd, path, bytes);
  if (result) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(os_error("cannot flush " + quoted(path), errno));
      break;
    }
  }
  if (::close(fd) != 0 && errno != EINTR && result) {
    result = std::unexpected(os_error("cannot close " + quoted(path), errno));
  }
  // Left behind, a half-written file would keep a full disk full.
  if (!result) ::unlink(path.c_str());
  return result;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error("cannot create " + quoted(path), errno));
  auto result = write_all(fd, path, bytes);
  if (::close(fd) != 0 && errno != EINTR && result) {
    result = std::unexpected(os_error("cannot close " + quoted(path), errno));
  }
  return result;
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot open " + quoted(folder), errno));
  std::expected<void, IoError> result;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    result = std::unexpected(os_error("cannot flush " + quoted(folder), errno));
    break;
  }
  ::close(fd);
  return result;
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
