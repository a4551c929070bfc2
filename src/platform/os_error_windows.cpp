/*
 * Turns Win32 error codes into IoError values. kind_of_code sorts a code into an IoErrorKind, with
 * any unlisted code becoming other; system_text fetches the system's message for it; and os_error
 * joins the caller's `what`, ": " and that text, keeping the code itself. last_os_error feeds
 * GetLastError() into os_error. filesystem_error sends system-category codes the same way and
 * sorts generic-category values by std::errc comparison, attaching no OS code.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

// WAIT_TIMEOUT is a wait result rather than an error code proper, but it is grouped with the
// time-outs so that a call reported as cut off at its limit comes out as timed_out.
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
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through the buffer argument, hence the cast of &buffer; n counts wide characters without the
  // terminator.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = utf16_to_wtf8(std::u16string(buffer, buffer + n));
  if (buffer != nullptr) ::LocalFree(buffer);
  // Example: "The system cannot find the file specified.\r\n" becomes "The system cannot find the
  // file specified".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Reached when the code has no text or FormatMessageW failed: code 12345 with no text gives
  // "system error 12345".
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
  // Read into a local before anything else runs, since building the message calls into the system
  // and allocates.
  const DWORD code = ::GetLastError();
  return os_error(what, static_cast<int>(code));
}

// The library reports Win32 codes in the system category and C runtime errno values in the
// generic one; the latter keep their kind but carry no OS code.
IoError filesystem_error(std::string_view what, std::error_code code) {
  if (code.category() == std::system_category()) return os_error(what, code.value());
  IoErrorKind kind = IoErrorKind::other;
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
    kind = IoErrorKind::not_found;
  } else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    kind = IoErrorKind::permission_denied;
  } else if (code == std::errc::file_exists) {
    kind = IoErrorKind::already_exists;
  } else if (code == std::errc::invalid_argument || code == std::errc::filename_too_long) {
    kind = IoErrorKind::invalid_input;
  }
  // Generic-category text is used as the library gives it, untrimmed.
  return IoError(kind, std::string(what) + ": " + code.message());
}

}  // namespace kav::platform
