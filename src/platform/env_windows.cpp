/*
 * Reads and changes the process environment on Windows through the wide-character calls. Names are
 * checked as on POSIX and converted from WTF-8 to UTF-16. Values read are checked as UTF-16 and
 * returned as WTF-8, and values set are converted the other way with NUL units refused.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

// Empty for a bad name or for one that fails WTF-8 conversion.
std::optional<std::wstring> wide_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto units = wtf8_to_utf16(name);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

IoError bad_name(std::string_view name) {
  return IoError(IoErrorKind::invalid_input,
                 "invalid environment variable name '" + std::string(name) + "'");
}

}  // namespace

std::expected<std::string, EnvError> get_env(std::string_view name) {
  const auto wname = wide_name(name);
  if (!wname) return std::unexpected(EnvError{});
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wname->c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvError{});
      return std::string();  // present and empty
    }
    // A value that fits gives its count without the NUL, and one too long gives its size with the
    // NUL: 300 characters into 256 give 301, the buffer grows to 301, and the retry returns 300.
    if (n < buffer.size()) {
      const std::u16string units(buffer.data(), buffer.data() + n);
      if (!is_valid_utf16(units)) {
        return std::unexpected(EnvError{EnvError::Kind::not_unicode, quote_raw(units)});
      }
      return utf16_to_wtf8(units);
    }
    buffer.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

std::expected<void, IoError> set_env(std::string_view name, std::string_view value) {
  const auto wname = wide_name(name);
  if (!wname) return std::unexpected(bad_name(name));
  const auto units = wtf8_to_utf16(value);
  // A NUL unit would end the value early in the string passed on.
  if (!units || units->find(u'\0') != std::u16string::npos) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input, "environment variable value is not valid text"));
  }
  const std::wstring wvalue(units->begin(), units->end());
  if (!::SetEnvironmentVariableW(wname->c_str(), wvalue.c_str())) {
    return std::unexpected(last_os_error("SetEnvironmentVariableW failed"));
  }
  return {};
}

std::expected<void, IoError> unset_env(std::string_view name) {
  const auto wname = wide_name(name);
  if (!wname) return std::unexpected(bad_name(name));
  if (!::SetEnvironmentVariableW(wname->c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Removing an absent variable counts as success.
    if (code == ERROR_ENVVAR_NOT_FOUND) return {};
    return std::unexpected(os_error("SetEnvironmentVariableW failed", code));
  }
  return {};
}

}  // namespace kav::platform
