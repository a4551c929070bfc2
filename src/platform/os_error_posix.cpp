#include <cerrno>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"

namespace kav::platform {

namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:  // nobody listens on a local socket name
      return IoErrorKind::not_found;
    case EACCES:
    case EPERM:
      return IoErrorKind::permission_denied;
    case EEXIST:
    case EADDRINUSE:
      return IoErrorKind::already_exists;
    case EINVAL:
    case ENAMETOOLONG:
    case E2BIG:
      return IoErrorKind::invalid_input;
    case ENOEXEC:
      return IoErrorKind::invalid_data;
    case EPIPE:
    case ECONNRESET:
      return IoErrorKind::broken_pipe;
    case ETIMEDOUT:
      return IoErrorKind::timed_out;
    case EINTR:
      return IoErrorKind::interrupted;
    case ENOTSUP:
    case ENOSYS:
      return IoErrorKind::unsupported;
    default:
      return IoErrorKind::other;
  }
}

}  // namespace

IoError os_error(std::string_view what, int code) {
  // The generic category's text is strerror's, without its thread-safety trouble.
  std::string message(what);
  message += ": ";
  message += std::generic_category().message(code);
  return IoError(kind_of_errno(code), std::move(message), code);
}

IoError last_os_error(std::string_view what) { return os_error(what, errno); }

// The library reports errno values here, in either category.
IoError filesystem_error(std::string_view what, std::error_code code) {
  return os_error(what, code.value());
}

}  // namespace kav::platform
