#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_error.hpp"

namespace kav::store {

// The whole file, when it can be read and is valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Stored JSON never starts with a byte-order mark; one there makes the text unreadable rather
// than being skipped.
std::expected<void, json::JsonError> reject_byte_order_mark(std::string_view text);

}  // namespace kav::store
