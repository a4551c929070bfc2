#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace kav::platform {

// Creates the file or truncates it, writes all of `bytes` and closes it. Nothing is flushed to
// stable storage. Errors carry the raw OS code.
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);

// The file's whole content. A file larger than `max_bytes` fails with invalid_data before its
// content is read; a folder at the path fails as well. Errors carry the raw OS code.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes);

// Copies the file (or what a link leads to) at `from` to `to`, replacing a file already there.
std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Renames `from` onto `to`, replacing a file already at `to`, in one step. Errors carry the raw OS
// code (errno on POSIX, the Win32 code on Windows).
std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// True for the OS codes of a replace that may succeed when tried again shortly: another process
// holding the file open (Windows: access denied 5, sharing violation 32; POSIX: EACCES, EPERM,
// EBUSY).
bool is_transient_replace_code(int os_code);

}  // namespace kav::platform
