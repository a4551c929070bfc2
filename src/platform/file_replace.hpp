#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// The whole content of a stream whose size is `size_hint` (a hint only: the file may change
// meanwhile), pulled through `read_some`, which puts up to the given count of bytes at the
// pointer and returns how many (0 at the end). More than `max_bytes` fails with invalid_data,
// naming `what()` (made only for that error), before the excess is stored. With
// `short_read_ends` (a regular file, which gives fewer bytes than asked for only at its end) a
// read that fills less than its room ends the content without another read to find the end, once
// at least `size_hint` bytes are in. The read loop of read_file on every platform.
using ReadSome = std::function<std::expected<std::size_t, IoError>(char*, std::size_t)>;
std::expected<std::string, IoError> read_bounded(std::uint64_t size_hint, std::size_t max_bytes,
                                                 const std::function<std::string()>& what,
                                                 const ReadSome& read_some, bool short_read_ends);

// Copies the file (or what a link leads to) at `from` to `to`, replacing a file already there.
std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Creates `path`, which must not exist yet: anything there, a link included, gives
// already_exists and is left alone; no link is followed. On POSIX only the user may read and
// write the new file. Writes all of `bytes` and flushes them to stable storage before closing;
// when that fails the file is removed again.
std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Flushes a folder's entries (a rename into it) to stable storage. Nothing to do on Windows,
// where the rename itself writes through.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// Renames `from` onto `to`, replacing a file already at `to`, in one step. Errors carry the raw OS
// code (errno on POSIX, the Win32 code on Windows).
std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// True for the OS codes of a replace that may succeed when tried again shortly: another process
// holding the file open (Windows: access denied 5, sharing violation 32; POSIX: EACCES, EPERM,
// EBUSY).
bool is_transient_replace_code(int os_code);

}  // namespace kav::platform
