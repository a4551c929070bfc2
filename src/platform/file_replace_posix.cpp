#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/file_replace.hpp"
#include "platform/handle.hpp"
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

// Closes the file; a failure to close (a delayed write error) is reported unless an earlier one
// was.
std::expected<void, IoError> close_file(OwnedHandle file, const std::filesystem::path& path,
                                        std::expected<void, IoError> result) {
  if (::close(static_cast<int>(file.release())) != 0 && errno != EINTR && result) {
    result = std::unexpected(os_error("cannot close " + quoted(path), errno));
  }
  return result;
}

}  // namespace

std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  OwnedHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), errno));
  const int fd = static_cast<int>(file.get());
  auto result = write_all(fd, path, bytes);
  if (result) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(os_error("cannot flush " + quoted(path), errno));
      break;
    }
  }
  result = close_file(std::move(file), path, std::move(result));
  // Left behind, a half-written file would keep a full disk full.
  if (!result) ::unlink(path.c_str());
  return result;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), errno));
  auto result = write_all(static_cast<int>(file.get()), path, bytes);
  return close_file(std::move(file), path, std::move(result));
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  const OwnedHandle dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error("cannot open " + quoted(folder), errno));
  while (::fsync(static_cast<int>(dir.get())) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(os_error("cannot flush " + quoted(folder), errno));
  }
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  const OwnedHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(os_error("cannot open " + quoted(path), errno));
  const int fd = static_cast<int>(file.get());
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(os_error("cannot read " + quoted(path), errno));
  if (S_ISDIR(info.st_mode))
    return std::unexpected(os_error("cannot read " + quoted(path), EISDIR));
  return read_bounded(
      static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), max_bytes,
      [&] { return quoted(path); },
      [&](char* at, std::size_t count) -> std::expected<std::size_t, IoError> {
        for (;;) {
          const ssize_t n = ::read(fd, at, count);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) {
            return std::unexpected(os_error("cannot read " + quoted(path), errno));
          }
        }
      },
      S_ISREG(info.st_mode));
}

std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  // By hand rather than through std::filesystem, whose descriptors are not close-on-exec.
  const std::string what = "cannot copy " + quoted(from) + " to " + quoted(to);
  const OwnedHandle source_file(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source_file) return std::unexpected(os_error(what, errno));
  const int in = static_cast<int>(source_file.get());
  auto fail = [&](int code) { return std::unexpected(os_error(what, code)); };
  struct stat source {};
  if (::fstat(in, &source) != 0) return fail(errno);
  if (!S_ISREG(source.st_mode)) return fail(S_ISDIR(source.st_mode) ? EISDIR : EINVAL);
  // Truncating the source itself would lose it.
  struct stat existing {};
  if (::stat(to.c_str(), &existing) == 0 && existing.st_dev == source.st_dev &&
      existing.st_ino == source.st_ino) {
    return fail(EEXIST);
  }
  OwnedHandle target_file(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IWUSR));
  if (!target_file) return fail(errno);
  const int out = static_cast<int>(target_file.get());
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (auto written = write_all(out, to, std::string_view(buffer, static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
  }
  if (::fchmod(out, source.st_mode & 07777) != 0) return fail(errno);
  if (::close(static_cast<int>(target_file.release())) != 0 && errno != EINTR) return fail(errno);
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
