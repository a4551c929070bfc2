#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace kav::platform {

// Why an environment variable gave no text.
struct EnvError {
  enum class Kind { not_present, not_unicode };
  Kind kind = Kind::not_present;
  // For not_unicode: the raw value in its quoted form (see quote_raw).
  std::string raw;

  // "NotPresent", or "NotUnicode(" + raw + ")".
  std::string to_string() const;
  bool operator==(const EnvError&) const = default;
};

// The variable's value as UTF-8 text. An empty value is a value.
std::expected<std::string, EnvError> get_env(std::string_view name);

// Sets the variable for this process. On Windows the value may carry a lone surrogate in its
// three-byte form (see wtf8_to_utf16); other invalid UTF-8 is refused there with invalid_input.
std::expected<void, IoError> set_env(std::string_view name, std::string_view value);

std::expected<void, IoError> unset_env(std::string_view name);

}  // namespace kav::platform
