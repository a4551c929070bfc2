/*
 * Reads and changes the process environment on POSIX. Each call first rejects a name that is empty
 * or holds '=' or NUL, then holds one shared mutex around the libc call. get_env copies the value
 * while the mutex is held and reports bytes that are not valid UTF-8 as not_unicode.
 */
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/unicode.hpp"
#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

// getenv and setenv race with each other; this serialises at least the calls made through here.
std::mutex& env_mutex() {
  // Built on first use, so every caller shares the one mutex.
  static std::mutex m;
  return m;
}

std::expected<void, IoError> check_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input,
                "invalid environment variable name '" + std::string(name) + "'"));
  }
  return {};
}

}  // namespace

std::expected<std::string, EnvError> get_env(std::string_view name) {
  // A bad name reads as not_present, since EnvError has no kind for it.
  if (!check_name(name)) return std::unexpected(EnvError{});
  std::string value;
  {
    const std::lock_guard lock(env_mutex());
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::unexpected(EnvError{});
    // Copied before unlocking, as a later setenv may invalidate the pointer getenv returned.
    value = raw;
  }
  if (!is_valid_utf8(value)) {
    return std::unexpected(EnvError{EnvError::Kind::not_unicode, quote_raw(value)});
  }
  return value;
}

std::expected<void, IoError> set_env(std::string_view name, std::string_view value) {
  if (auto ok = check_name(name); !ok) return ok;
  // A NUL would cut the value short in the C string setenv gets.
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input, "environment variable value holds a NUL byte"));
  }
  const std::lock_guard lock(env_mutex());
  // The 1 replaces an existing value.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return std::unexpected(os_error("setenv", errno));
  }
  return {};
}

std::expected<void, IoError> unset_env(std::string_view name) {
  if (auto ok = check_name(name); !ok) return ok;
  const std::lock_guard lock(env_mutex());
  if (::unsetenv(std::string(name).c_str()) != 0)
    return std::unexpected(os_error("unsetenv", errno));
  return {};
}

}  // namespace kav::platform
