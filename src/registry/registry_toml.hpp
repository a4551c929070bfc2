#pragma once

// The registry's functions over TOML values: the string pointers of a strings table and a user
// profile read as a table.

#include <toml++/toml.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "registry/record.hpp"

namespace kav::registry {

// The walk over one strings table: the folder that pointers resolve against and the first
// failure met.
struct PointerWalk {
  std::filesystem::path strings_dir{};
  std::optional<std::string> failure{};
};

// Checks every string pointer of one strings table against `strings_folder`; BadStringPointer
// with the first failure, in byte order of the keys, depth first.
std::expected<void, RegistryError> check_string_pointers(
    const toml::table& table, const std::filesystem::path& strings_folder);

void walk_pointer_table(const toml::table& table, PointerWalk& walk);

void check_pointer_leaf(PointerWalk& walk, std::string_view pointer);

// The pointer text when the value is a table of exactly one key, `file`, holding a string.
std::optional<std::string_view> string_pointer_file(const toml::node& value);

// profiles/{profile}.toml of the adapter's folder as a table: InvalidProfileName when that file
// name is not one plain folder entry, ProfileNotFound when nothing is there, BadRecord
// "profiles/{profile}" when it is not TOML.
std::expected<toml::table, RegistryError> read_user_profile(const std::filesystem::path& root,
                                                            std::string_view name,
                                                            std::string_view profile);

}  // namespace kav::registry
