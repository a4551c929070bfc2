#include "daemon/file_bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/os_text.hpp"

namespace kav::daemon {

namespace {

std::string shown(const std::filesystem::path& path) {
  return platform::path_to_utf8(path).value_or("a path that is not valid Unicode");
}

IoError open_error(const std::filesystem::path& path, int code) {
  const std::string what = "failed to open " + shown(path);
  const std::error_condition condition = std::generic_category().default_error_condition(code);
  if (condition == std::errc::no_such_file_or_directory) {
    return IoError(IoErrorKind::not_found, what + ": not found");
  }
  if (condition == std::errc::permission_denied ||
      condition == std::errc::operation_not_permitted) {
    return IoError(IoErrorKind::permission_denied, what + ": permission denied");
  }
  return IoError(IoErrorKind::other, what);
}

}  // namespace

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(open_error(path, errno));
  // The size is a hint only: the file may change while it is read.
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  const std::size_t step = 64 * 1024;
  std::string bytes;
  if (!size_error && size <= max_bytes) bytes.reserve(static_cast<std::size_t>(size) + 1);
  for (;;) {
    const std::size_t have = bytes.size();
    // Reads straight into the string, past its end, and keeps what arrived.
    // One byte past the limit is enough to refuse the file.
    const std::size_t want =
        std::min<std::uint64_t>(std::max(step, bytes.capacity() - have), max_bytes + 1 - have);
    bytes.resize_and_overwrite(have + want, [&](char* data, std::size_t n) {
      in.read(data + have, static_cast<std::streamsize>(n - have));
      return have + static_cast<std::size_t>(in.gcount());
    });
    if (bytes.size() > max_bytes) {
      return std::unexpected(
          IoError(IoErrorKind::invalid_data,
                  "file larger than " + std::to_string(max_bytes) + " bytes: " + shown(path)));
    }
    if (!in) break;
  }
  // A folder opens on some systems and fails on the first read.
  if (in.bad()) {
    return std::unexpected(IoError(IoErrorKind::other, "failed to read " + shown(path)));
  }
  return bytes;
}

}  // namespace kav::daemon
