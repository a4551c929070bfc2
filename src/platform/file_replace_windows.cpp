#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/file_replace.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

std::string quoted(const std::filesystem::path& p) {
  const auto& native = p.native();
  return "'" + utf16_to_wtf8(std::u16string(native.begin(), native.end())) + "'";
}

IoError too_large(const std::filesystem::path& p, std::size_t max_bytes) {
  return IoError(IoErrorKind::invalid_data,
                 quoted(p) + " is larger than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(os_error("cannot create " + quoted(path), ::GetLastError()));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(chunk), &written, nullptr)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(file);
      return std::unexpected(os_error("cannot write " + quoted(path), code));
    }
    if (written == 0) {
      ::CloseHandle(file);
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += written;
  }
  if (!::CloseHandle(file)) {
    return std::unexpected(os_error("cannot close " + quoted(path), ::GetLastError()));
  }
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  // Without backup semantics a folder does not open (access denied).
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(os_error("cannot open " + quoted(path), ::GetLastError()));
  }
  auto fail = [&](IoError error) {
    ::CloseHandle(file);
    return std::unexpected(std::move(error));
  };
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    return fail(os_error("cannot read " + quoted(path), ::GetLastError()));
  }
  const auto hint = static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0));
  if (hint > max_bytes) return fail(too_large(path, max_bytes));
  // The size is only a hint (the file may change meanwhile): read to the end, within the limit.
  // One byte more than the size lets the read that finds the end go without regrowth.
  std::string content;
  content.resize(static_cast<std::size_t>(hint) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) {
      if (done > max_bytes) return fail(too_large(path, max_bytes));
      content.resize(std::min(max_bytes + 1, done * 2));
    }
    const std::size_t chunk = std::min<std::size_t>(content.size() - done, 1u << 30);
    DWORD n = 0;
    if (!::ReadFile(file, content.data() + done, static_cast<DWORD>(chunk), &n, nullptr)) {
      return fail(os_error("cannot read " + quoted(path), ::GetLastError()));
    }
    if (n == 0) break;
    done += n;
  }
  ::CloseHandle(file);
  content.resize(done);
  return content;
}

std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  // The C++ library's copy refuses to replace an existing file here; CopyFileW does it.
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    return std::unexpected(
        os_error("cannot copy " + quoted(from) + " to " + quoted(to), ::GetLastError()));
  }
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(
        os_error("cannot rename " + quoted(from) + " to " + quoted(to), ::GetLastError()));
  }
  return {};
}

bool is_transient_replace_code(int os_code) {
  return os_code == ERROR_ACCESS_DENIED || os_code == ERROR_SHARING_VIOLATION;
}

}  // namespace kav::platform
