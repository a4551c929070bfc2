/*
 * Windows file operations: plain and create-only writes, bounded reads of a whole file or its
 * tail, a size-limited copy, folder creation and replacement by rename. Reads go through
 * open_regular_file, which refuses anything but a disk file and fills in the handle information
 * that size_of turns into a byte count. Writes go through write_all and end in close_file, so a
 * failed close is reported only when everything before it succeeded. Every message names its path
 * through quoted.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/file_replace.hpp"
#include "platform/handle_windows.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

// Puts the path in single quotes for messages; WTF-8 still converts a name with an unpaired
// surrogate, which plain UTF-8 could not.
std::string quoted(const std::filesystem::path& p) {
  const auto& native = p.native();
  return "'" + utf16_to_wtf8(std::u16string(native.begin(), native.end())) + "'";
}

// Opens `path` for reading, links followed, and gives its information in `info`. Only a file on
// disk is read: a pipe or a device (NUL, CON, a COM port) is refused before a byte is read, and
// a folder does not open without backup semantics. Errors start with `what`, a failed open with
// `open_what`.
std::expected<OwnedHandle, IoError> open_regular_file(const std::filesystem::path& path,
                                                      std::string_view open_what,
                                                      std::string_view what,
                                                      BY_HANDLE_FILE_INFORMATION& info) {
  // Sharing read, write and delete lets the file open while another process writes, renames or
  // deletes it, so a log in use can still be read.
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_error(open_what, ::GetLastError()));
  // Asked before any read, so a pipe or device is refused without its data being taken;
  // FILE_TYPE_UNKNOWN falls to the default.
  switch (::GetFileType(as_handle(file))) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      return std::unexpected(not_a_regular_file(what, "a character device"));
    case FILE_TYPE_PIPE:
      return std::unexpected(not_a_regular_file(what, "a pipe"));
    default:
      return std::unexpected(not_a_regular_file(what, "a special file"));
  }
  if (!::GetFileInformationByHandle(as_handle(file), &info)) {
    return std::unexpected(os_error(what, ::GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(os_error(what, ERROR_DIRECTORY));
  }
  return file;
}

// Joins the two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301.
std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

}  // namespace

namespace {

// Writes every byte; errors name `path`.
std::expected<void, IoError> write_all(HANDLE file, const std::filesystem::path& path,
                                       std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD count, so each call writes at most 1 GiB; 3 GiB of bytes take at
    // least three calls.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(chunk), &written, nullptr)) {
      return std::unexpected(os_error("cannot write " + quoted(path), ::GetLastError()));
    }
    // A success that wrote nothing would loop forever, so it ends the write as write_zero.
    if (written == 0) {
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += written;
  }
  return {};
}

// Closes the file; a failure to close is reported unless an earlier one was.
std::expected<void, IoError> close_file(OwnedHandle file, const std::filesystem::path& path,
                                        std::expected<void, IoError> result) {
  // release hands the handle over so that OwnedHandle does not close it again; the close's result
  // is needed here, which the destructor would drop.
  if (!::CloseHandle(as_handle(file.release())) && result) {
    result = std::unexpected(os_error("cannot close " + quoted(path), ::GetLastError()));
  }
  return result;
}

}  // namespace

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_ALWAYS truncates an existing file or makes a new one; while it is open, others may only
  // read it.
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), ::GetLastError()));
  auto result = write_all(as_handle(file), path, bytes);
  return close_file(std::move(file), path, std::move(result));
}

std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // CREATE_NEW fails on any existing entry, a link included, and follows none.
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), ::GetLastError()));
  auto result = write_all(as_handle(file), path, bytes);
  // Flushed before closing so that the bytes are on disk when success is reported; skipped after a
  // write error, which is kept.
  if (result && !::FlushFileBuffers(as_handle(file))) {
    result = std::unexpected(os_error("cannot flush " + quoted(path), ::GetLastError()));
  }
  // The handle is closed even after a failure, before DeleteFileW: with a share mode of 0 the open
  // file could not be deleted.
  result = close_file(std::move(file), path, std::move(result));
  // Left behind, a half-written file would keep a full disk full.
  if (!result) ::DeleteFileW(path.c_str());
  return result;
}

std::expected<void, IoError> sync_folder(const std::filesystem::path&) { return {}; }

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  BY_HANDLE_FILE_INFORMATION info{};
  const auto owner =
      open_regular_file(path, "cannot open " + quoted(path), "cannot read " + quoted(path), info);
  if (!owner) return std::unexpected(owner.error());
  const HANDLE file = as_handle(*owner);
  // read_bounded receives the reported size, the limit, a function naming the path for messages,
  // and a reader that fills at most `count` bytes at `at`, at most 1 GiB per ReadFile.
  return read_bounded(
      size_of(info), max_bytes, [&] { return quoted(path); },
      [&](char* at, std::size_t count) -> std::expected<std::size_t, IoError> {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        if (!::ReadFile(file, at, chunk, &n, nullptr)) {
          return std::unexpected(os_error("cannot read " + quoted(path), ::GetLastError()));
        }
        return n;
      },
      false);
}

std::expected<FileTail, IoError> read_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes,
                                                std::uint64_t max_file_bytes) {
  const std::string what = "cannot read " + quoted(path);
  BY_HANDLE_FILE_INFORMATION info{};
  const auto owner = open_regular_file(path, what, what, info);
  if (!owner) return std::unexpected(owner.error());
  const HANDLE file = as_handle(*owner);
  const std::uint64_t total = size_of(info);
  const auto start = file_tail_start(total, max_bytes, max_file_bytes, what);
  if (!start) return std::unexpected(start.error());
  FileTail tail;
  // True only when the tail starts at offset 0, that is when the whole file fits in max_bytes.
  tail.whole = *start == 0;
  tail.bytes.resize(static_cast<std::size_t>(total - *start));
  std::size_t done = 0;
  while (done < tail.bytes.size()) {
    // An offset in OVERLAPPED makes each ReadFile a positioned read that leaves the file pointer
    // alone; offset 4294967301 splits into Offset 5 and OffsetHigh 1.
    OVERLAPPED at{};
    const std::uint64_t offset = *start + done;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const auto chunk =
        static_cast<DWORD>(std::min<std::size_t>(tail.bytes.size() - done, 1u << 30));
    if (!::ReadFile(file, tail.bytes.data() + done, chunk, &n, &at)) {
      // A read at or past the end fails with ERROR_HANDLE_EOF when the file shrank after its size
      // was taken; the bytes read so far are kept.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(os_error(what, ::GetLastError()));
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += n;
  }
  tail.bytes.resize(done);
  return tail;
}

std::expected<std::uint64_t, IoError> copy_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                std::uint64_t max_bytes) {
  // By hand rather than CopyFileW, which would carry the source's attributes over and read
  // whatever the path opens.
  const std::string what = "cannot copy " + quoted(from) + " to " + quoted(to);
  BY_HANDLE_FILE_INFORMATION source{};
  const auto source_file = open_regular_file(from, what, what, source);
  if (!source_file) return std::unexpected(source_file.error());
  auto fail = [&](DWORD code) { return std::unexpected(os_error(what, static_cast<int>(code))); };
  auto too_large = [&] {
    return std::unexpected(IoError(IoErrorKind::invalid_data,
                                   what + ": more than " + std::to_string(max_bytes) + " bytes"));
  };
  // A sparse file can say it is huge without costing its owner any disk; refused before the
  // copy spends any.
  if (size_of(source) > max_bytes) return too_large();
  // Opened without truncating first: truncating the source itself would lose it.
  OwnedHandle target_file = owned(::CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // OPEN_ALWAYS opens or creates the target without touching its contents until it is known not to
  // be the source.
  if (!target_file) return fail(::GetLastError());
  const HANDLE out = as_handle(target_file);
  BY_HANDLE_FILE_INFORMATION existing{};
  if (!::GetFileInformationByHandle(out, &existing)) return fail(::GetLastError());
  // The same volume serial and file index means both paths reach one file, perhaps through a link;
  // copying would empty it, so this fails as ERROR_FILE_EXISTS.
  if (existing.dwVolumeSerialNumber == source.dwVolumeSerialNumber &&
      existing.nFileIndexHigh == source.nFileIndexHigh &&
      existing.nFileIndexLow == source.nFileIndexLow) {
    return fail(ERROR_FILE_EXISTS);
  }
  // The position is still 0, so this truncates the target now that it is known to be another file.
  if (!::SetEndOfFile(out)) return fail(::GetLastError());
  std::uint64_t copied = 0;
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(as_handle(*source_file), buffer.data(), static_cast<DWORD>(buffer.size()), &n,
                    nullptr)) {
      return fail(::GetLastError());
    }
    if (n == 0) break;
    // Counted as read: a file that grows while it is copied is no way past the limit.
    if (n > max_bytes - copied) return too_large();
    // Reached only when n fits, so copied stays at most max_bytes and the subtraction above never
    // wraps: with a limit of 100000, a second full read of 65536 exceeds the 34464 left and fails.
    copied += n;
    if (auto written = write_all(out, to, std::string_view(buffer.data(), n)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto closed = close_file(std::move(target_file), to, {}); !closed) {
    return std::unexpected(closed.error());
  }
  return copied;
}

std::expected<void, IoError> create_private_folders(const std::filesystem::path& path) {
  // A new folder inherits the access list of its parent, which the user's profile keeps private.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(filesystem_error("cannot create " + quoted(path), ec));
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite `to`; MOVEFILE_WRITE_THROUGH makes the
  // call return only once the move is flushed to disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(
        os_error("cannot rename " + quoted(from) + " to " + quoted(to), ::GetLastError()));
  }
  return {};
}

bool is_transient_replace_code(int os_code) {
  // Only access denied and sharing violation count; any other code gives false.
  return os_code == ERROR_ACCESS_DENIED || os_code == ERROR_SHARING_VIOLATION;
}

}  // namespace kav::platform
