/*
 * Reads a file's tail on Windows: the file opens sharing read, write and delete so a log in use
 * still opens, and anything but a disk file is refused. GetFileSizeEx and file_tail_start then
 * decide the range. Positioned ReadFile calls of at most 1 GiB fill it, and the buffer is trimmed
 * if the file shrank.
 */
#include <algorithm>

#include "platform/file_tail.hpp"
#include "platform/handle_windows.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

std::expected<FileTail, IoError> read_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes,
                                                std::uint64_t max_file_bytes) {
  const auto& native = path.native();
  const std::string what =
      "cannot read '" + utf16_to_wtf8(std::u16string(native.begin(), native.end())) + "'";
  // Without backup semantics a folder does not open (access denied).
  const OwnedHandle owner = owned(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!owner) return std::unexpected(os_error(what, ::GetLastError()));
  const HANDLE file = as_handle(owner);
  // A pipe or a device opens as well; only a disk file has an end to read from.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, what + ": not a regular file"));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return std::unexpected(os_error(what, ::GetLastError()));
  // A negative size is clamped to 0 before it becomes unsigned.
  const auto total = static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0));
  const auto start = file_tail_start(total, max_bytes, max_file_bytes, what);
  if (!start) return std::unexpected(start.error());
  FileTail tail;
  tail.whole = *start == 0;
  tail.bytes.resize(static_cast<std::size_t>(total - *start));
  std::size_t done = 0;
  while (done < tail.bytes.size()) {
    // The offset in OVERLAPPED makes the read start at start + done without moving the file
    // pointer; offset 4294967301 splits into Offset 5 and OffsetHigh 1.
    OVERLAPPED at{};
    const std::uint64_t offset = *start + done;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const auto chunk =
        static_cast<DWORD>(std::min<std::size_t>(tail.bytes.size() - done, 1u << 30));
    if (!::ReadFile(file, tail.bytes.data() + done, chunk, &n, &at)) {
      // A read at or past the end fails with ERROR_HANDLE_EOF once the file has shrunk; the bytes
      // already read are kept.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(os_error(what, ::GetLastError()));
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += n;
  }
  tail.bytes.resize(done);
  return tail;
}

}  // namespace kav::platform
