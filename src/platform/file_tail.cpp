/*
 * Finds where a tail read begins, for both the POSIX and Windows readers: a size over
 * max_file_bytes fails as invalid_data; otherwise the start is the size less max_bytes, but not
 * below 0, so size 1000 with max 300 gives 700 and size 200 gives 0.
 */
#include "platform/file_tail.hpp"

#include <algorithm>

namespace kav::platform {

std::expected<std::uint64_t, IoError> file_tail_start(std::uint64_t size, std::size_t max_bytes,
                                                      std::uint64_t max_file_bytes,
                                                      std::string_view what) {
  if (size > max_file_bytes) {
    return std::unexpected(IoError(IoErrorKind::invalid_data, std::string(what) + ": larger than " +
                                                                  std::to_string(max_file_bytes)));
  }
  return size - std::min<std::uint64_t>(size, max_bytes);
}

}  // namespace kav::platform
