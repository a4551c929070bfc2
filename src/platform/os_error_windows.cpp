#include <windows.h>

#include <string>

#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

IoErrorKind kind_of_code(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return IoErrorKind::not_found;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return IoErrorKind::permission_denied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoErrorKind::already_exists;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return IoErrorKind::invalid_input;
    case ERROR_BAD_EXE_FORMAT:
      return IoErrorKind::invalid_data;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return IoErrorKind::broken_pipe;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      return IoErrorKind::timed_out;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return IoErrorKind::unsupported;
    default:
      return IoErrorKind::other;
  }
}

// The system's text without its closing period and line break, so that it reads like the POSIX
// one inside a longer message.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = utf16_to_wtf8(std::u16string(buffer, buffer + n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace

IoError os_error(std::string_view what, int code) {
  const auto win32_code = static_cast<DWORD>(code);
  std::string message(what);
  message += ": ";
  message += system_text(win32_code);
  return IoError(kind_of_code(win32_code), std::move(message), code);
}

IoError last_os_error(std::string_view what) {
  const DWORD code = ::GetLastError();
  return os_error(what, static_cast<int>(code));
}

}  // namespace kav::platform
