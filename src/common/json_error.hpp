#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kav::json {

struct JsonError {
  std::string message;
  std::optional<std::size_t> line;  // 1-based; absent on the in-memory path
  std::optional<std::size_t> column;

  // The message, with " at line {} column {}" when the position is known.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

}  // namespace kav::json
