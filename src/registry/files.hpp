#pragma once

// File helpers of the registry module.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace kav::registry {

// Manifests, records and profiles are small; anything larger is refused before it is read.
inline constexpr std::size_t max_registry_file_bytes = std::size_t{16} << 20;

// Why a name from outside is refused before it reaches a path.
inline constexpr std::string_view not_plain_name =
    "not one plain folder name (no separators, drive or stream colons, control characters, "
    "trailing dot or blank, `.`, `..` or device names)";

// The whole file as UTF-8 text; text that is not UTF-8 is an invalid_data error.
std::expected<std::string, IoError> read_text(const std::filesystem::path& path);

// Whether anything is at the path, links followed; a failing query counts as nothing.
bool exists_following_links(const std::filesystem::path& path);

// Whether a folder is at the path, links followed.
bool is_existing_folder(const std::filesystem::path& path);

// "{profile}.toml", the name of a user profile's file.
std::string profile_file_name(std::string_view profile);

}  // namespace kav::registry
