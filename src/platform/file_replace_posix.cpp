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
#include "platform/os_error.hpp"

namespace kav::platform {

namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

IoError too_large(const std::filesystem::path& p, std::size_t max_bytes) {
  return IoError(IoErrorKind::invalid_data,
                 quoted(p) + " is larger than " + std::to_string(max_bytes) + " bytes");
}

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

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("cannot open " + quoted(path), errno));
  auto fail = [&](IoError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(os_error("cannot read " + quoted(path), errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error("cannot read " + quoted(path), EISDIR));
  const auto hint = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (hint > max_bytes) return fail(too_large(path, max_bytes));
  // The size is only a hint (the file may change meanwhile): read to the end, within the limit.
  // One byte more than the size lets the read that finds the end go without regrowth.
  std::string content;
  content.resize(static_cast<std::size_t>(hint) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) {
      if (done > max_bytes) return fail(too_large(path, max_bytes));
      content.resize(std::min(max_bytes + 1, done * 2));
    }
    const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot read " + quoted(path), errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(done);
  return content;
}

std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec)
    return std::unexpected(
        filesystem_error("cannot copy " + quoted(from) + " to " + quoted(to), ec));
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
