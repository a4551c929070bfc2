#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/schema.hpp"

namespace kav::toml_schema {

// A reading or writing failure: the message, the key path where it arose ("shell.tunnel.enable",
// "hints[0].text"; empty at the root), and on the document path the source name and position.
struct TomlError {
  std::string message{};
  std::string key{};
  std::optional<std::string> source{};
  std::optional<std::uint32_t> line{};  // 1-based
  std::optional<std::uint32_t> column{};

  // "message (key `a.b`, manifest.toml line 3, column 7)", parts left out when unknown.
  std::string to_string() const;
  bool operator==(const TomlError&) const = default;
};

}  // namespace kav::toml_schema

namespace kav::schema {

template <>
struct Schema<toml_schema::TomlError> {
  static constexpr std::string_view name = "TomlError";
  static constexpr auto fields = std::tuple{
      required("message", &toml_schema::TomlError::message),
      defaulted("key", &toml_schema::TomlError::key),
      optional("source", &toml_schema::TomlError::source),
      optional("line", &toml_schema::TomlError::line),
      optional("column", &toml_schema::TomlError::column),
  };
};

}  // namespace kav::schema
