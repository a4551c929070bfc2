#pragma once

#include <string_view>
#include <system_error>

#include "common/io_error.hpp"

namespace kav::platform {

// An error for a raw OS code (errno on POSIX, a Win32 error code on Windows): the kind the code
// stands for, the message `what` followed by ": " and the system's text for the code, and the
// code itself.
IoError os_error(std::string_view what, int code);

// os_error for the calling thread's last code: errno, or GetLastError() on Windows.
IoError last_os_error(std::string_view what);

// An error for a failed std::filesystem call: the message `what` followed by ": " and the code's
// text; the raw OS code when the library reported one.
IoError filesystem_error(std::string_view what, std::error_code code);

}  // namespace kav::platform
