#pragma once

// The end of a file, for logs that grow at their end and of which only the newest lines count.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.hpp"

namespace kav::platform {

struct FileTail {
  std::string bytes;   // the file's last bytes
  bool whole = false;  // they start at the file's start
};

// The last `max_bytes` bytes of the regular file at `path` (or of what a link there leads to). A
// file larger than `max_file_bytes` fails with invalid_data, anything but a regular file with
// invalid_input, before any content is read; opening never waits for another party. Errors carry
// the raw OS code.
std::expected<FileTail, IoError> read_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes,
                                                std::uint64_t max_file_bytes);

}  // namespace kav::platform
