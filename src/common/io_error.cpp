/*
 * Gives each I/O error kind a readable name, and builds, formats and compares IoError values whose
 * causes form a chain of shared, immutable inner errors; stop_thread raises a message as the
 * ThreadStop exception.
 */
#include "common/io_error.hpp"

namespace kav {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "not found";
    case IoErrorKind::permission_denied: return "permission denied";
    case IoErrorKind::already_exists: return "already exists";
    case IoErrorKind::invalid_input: return "invalid input";
    case IoErrorKind::invalid_data: return "invalid data";
    case IoErrorKind::unexpected_eof: return "unexpected end of file";
    case IoErrorKind::write_zero: return "write zero";
    case IoErrorKind::broken_pipe: return "broken pipe";
    case IoErrorKind::timed_out: return "timed out";
    case IoErrorKind::interrupted: return "interrupted";
    case IoErrorKind::unsupported: return "unsupported";
    case IoErrorKind::other: return "other";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "other";
}

IoError IoError::with_inner(IoError cause) const {
  IoError out = *this;
  // The cause is held through a pointer to const, so copies of `out` share one unchanging chain.
  out.inner = std::make_shared<const IoError>(std::move(cause));
  return out;
}

std::string IoError::to_string() const {
  std::string out = message.empty() ? std::string(io_error_kind_name(kind)) : message;
  if (os_code) out += " (os error " + std::to_string(*os_code) + ")";
  if (inner) out += ": " + inner->to_string();
  return out;
}

bool IoError::operator==(const IoError& other) const {
  if (kind != other.kind || os_code != other.os_code || message != other.message) return false;
  // Where either side has no cause, they are equal only if neither has one; otherwise the chains
  // are compared level by level.
  if (!inner || !other.inner) return !inner && !other.inner;
  return *inner == *other.inner;
}

void stop_thread(std::string message) { throw ThreadStop{std::move(message)}; }

}  // namespace kav
