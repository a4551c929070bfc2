#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/file_replace.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

IoErrorKind kind_of_win32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return IoErrorKind::not_found;
    case ERROR_ACCESS_DENIED:
      return IoErrorKind::permission_denied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoErrorKind::already_exists;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return IoErrorKind::invalid_input;
    case ERROR_BROKEN_PIPE:
      return IoErrorKind::broken_pipe;
    case ERROR_TIMEOUT:
      return IoErrorKind::timed_out;
    case ERROR_NOT_SUPPORTED:
      return IoErrorKind::unsupported;
    default:
      return IoErrorKind::other;
  }
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = utf16_to_wtf8(std::u16string(buffer, buffer + n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

IoError win32_error(const std::string& what, DWORD code) {
  return IoError(kind_of_win32(code), what + ": " + system_message(code), static_cast<int>(code));
}

std::string quoted(const std::filesystem::path& p) {
  const auto& native = p.native();
  return "'" + utf16_to_wtf8(std::u16string(native.begin(), native.end())) + "'";
}

}  // namespace

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(win32_error("cannot create " + quoted(path), ::GetLastError()));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(chunk), &written, nullptr)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(file);
      return std::unexpected(win32_error("cannot write " + quoted(path), code));
    }
    if (written == 0) {
      ::CloseHandle(file);
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += written;
  }
  if (!::CloseHandle(file)) {
    return std::unexpected(win32_error("cannot close " + quoted(path), ::GetLastError()));
  }
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(
        win32_error("cannot rename " + quoted(from) + " to " + quoted(to), ::GetLastError()));
  }
  return {};
}

bool is_transient_replace_code(int os_code) {
  return os_code == ERROR_ACCESS_DENIED || os_code == ERROR_SHARING_VIOLATION;
}

}  // namespace kav::platform
