#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kav {

// The kind of a file, socket or process failure, independent of the platform that raised it.
enum class IoErrorKind {
  not_found,
  permission_denied,
  already_exists,
  invalid_input,
  invalid_data,
  unexpected_eof,
  write_zero,
  broken_pipe,
  timed_out,
  interrupted,
  unsupported,
  other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

// One error type for every I/O failure in the system.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::optional<int> os_code;  // the raw OS code (errno or a Win32 code) when the OS gave one
  std::string message;
  std::shared_ptr<const IoError> inner;  // what caused it, when it wraps another failure

  IoError() = default;
  IoError(IoErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  IoError(IoErrorKind k, std::string msg, int code) : kind(k), os_code(code), message(std::move(msg)) {}

  IoError with_inner(IoError cause) const;

  // "message", followed by " (os error N)" when a code is known and ": inner" for a cause.
  std::string to_string() const;

  bool operator==(const IoError& other) const;
};

// The one exception the system throws: a condition that must stop the calling thread. Every
// thread the system starts catches it at the top of its body.
struct ThreadStop {
  std::string message;
};

[[noreturn]] void stop_thread(std::string message);

}  // namespace kav
