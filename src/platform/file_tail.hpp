#pragma once

// The end of a file, for logs that grow at their end and of which only the newest lines count.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// Where read_file_tail starts reading a file of `size` bytes, or its error (naming `what`) for
// one larger than `max_file_bytes`. The same on every platform.
std::expected<std::uint64_t, IoError> file_tail_start(std::uint64_t size, std::size_t max_bytes,
                                                      std::uint64_t max_file_bytes,
                                                      std::string_view what);

}  // namespace kav::platform
