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

// The file's whole content, links followed. A file larger than `max_bytes` fails with
// invalid_data before its content is read; a folder at the path fails as well. Anything else that
// is not a regular file (a FIFO, a socket, a device) fails at once with invalid_input, without
// waiting for a writer or reading any of it. Errors carry the raw OS code when the OS gave one.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes);

// The invalid_input error for a file that is not a regular one: `what`, then ": ", the kind of
// file (`type`, such as "a FIFO") and ", not a regular file".
IoError not_a_regular_file(std::string_view what, std::string_view type);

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

struct FileTail {
  std::string bytes;   // the file's last bytes
  bool whole = false;  // they start at the file's start
};

// The last `max_bytes` bytes of the regular file at `path` (or of what a link there leads to), for
// logs that grow at their end and of which only the newest lines count. A file larger than
// `max_file_bytes` fails with invalid_data, anything but a regular file with invalid_input, before
// any content is read; opening never waits for another party. Errors carry the raw OS code.
std::expected<FileTail, IoError> read_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes,
                                                std::uint64_t max_file_bytes);

// Where read_file_tail starts reading a file of `size` bytes, or its error (naming `what`) for
// one larger than `max_file_bytes`. The same on every platform.
std::expected<std::uint64_t, IoError> file_tail_start(std::uint64_t size, std::size_t max_bytes,
                                                      std::uint64_t max_file_bytes,
                                                      std::string_view what);

// Copies the content of the regular file (or what a link leads to) at `from` to `to`, replacing
// a file already there, and gives the count of bytes copied. Only the content goes over: on POSIX
// the copy is writable by the user alone and never setuid, setgid or sticky (0600, or 0700 when
// the source is executable by its owner). Anything but a regular file at `from` (a FIFO, a
// socket, a device, a folder) fails at once, naming it. A source of more than `max_bytes`, by its
// size or by the bytes read from it (a file that grows meanwhile), fails with invalid_data, which
// no other failure gives, before more than `max_bytes` are written.
std::expected<std::uint64_t, IoError> copy_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                std::uint64_t max_bytes = UINT64_MAX);

// Creates the folder at `path` with any missing parents. On POSIX every folder it creates, and
// the one at `path` even when it was there already, is the user's alone (0700), whether or not
// the user may read it; a link at `path`, with a trailing separator or without, gives
// already_exists, leaving what it leads to alone. A parent that was there already keeps its mode:
// one the user may not make a folder in fails the call, naming it. Calls at once may share new
// parents: none stands at its name before it is the user's alone.
std::expected<void, IoError> create_private_folders(const std::filesystem::path& path);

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
