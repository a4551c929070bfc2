/*
 * Reads a whole file into a string under a byte cap, and turns open and read failures into IoError
 * values whose messages name the path as UTF-8. An open failure is sorted by its errno into
 * not_found, permission_denied or other. The size the filesystem reports only reserves capacity;
 * the cap is checked against the bytes actually read, chunk by chunk.
 */
#include "daemon/file_bytes.hpp"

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
  // Cleared so that an open that fails without setting errno reports code 0, which matches neither
  // condition below and falls to other.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(open_error(path, errno));
  std::string bytes;
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  // No reservation when the size is unknown or over the cap, so a huge file costs no up-front
  // allocation.
  if (!size_error && size <= max_bytes) bytes.reserve(static_cast<std::size_t>(size));
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    // Checked before appending: with max_bytes 100000, a first 65536-byte chunk is kept, and the
    // second brings the total to 131072, so the file is refused without copying it.
    if (bytes.size() + n > max_bytes) {
      return std::unexpected(
          IoError(IoErrorKind::invalid_data,
                  "file larger than " + std::to_string(max_bytes) + " bytes: " + shown(path)));
    }
    bytes.append(buffer, n);
  }
  // A folder opens on some systems and fails on the first read.
  if (in.bad()) {
    return std::unexpected(IoError(IoErrorKind::other, "failed to read " + shown(path)));
  }
  return bytes;
}

}  // namespace kav::daemon
