#pragma once

// Registering adapters into the registry and loading them back, with a profile applied.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"
#include "manifest/manifest.hpp"
#include "registry/record.hpp"

namespace kav::registry {

// A registered adapter: its record and its manifest.
struct LoadedAdapter {
  AdapterRecord record{};
  manifest::Manifest manifest{};
  bool operator==(const LoadedAdapter&) const = default;
};

// ---- registration ----

// Installs the adapter whose manifest is `source` (a manifest file) or source/manifest.toml (a
// folder) into `root`, in copy mode unless the manifest's update avenue is delegated or
// gh_release. Returns the written record and the parsed manifest (no profile applied). A manifest
// whose adapter name is not one plain folder name is refused before anything is written.
// (`register` itself is a reserved word.)
std::expected<LoadedAdapter, RegistryError> register_adapter(const std::filesystem::path& root,
                                                             const std::filesystem::path& source,
                                                             std::uint64_t now_ms);

// strings_folder joined with the pointer unchanged, or the refusal message for a pointer that is
// empty, absolute, or holds a drive, share, device or root prefix or a `..` component (`\` and
// `/` both separate). A test on the text only.
std::expected<std::filesystem::path, std::string> resolve_string_pointer(
    const std::filesystem::path& strings_folder, std::string_view pointer);

// One component of a pointer's text.
struct PathComponent {
  enum class Kind : std::uint8_t { prefix, root, current, parent, normal };
  Kind kind = Kind::normal;
  std::string_view text{};
  bool operator==(const PathComponent&) const = default;
};

// The components of a pointer's text, `\` and `/` both separating; a leading drive (`C:`) or
// double separator (a share, a device or a verbatim path) is a prefix, a leading separator a
// root.
std::vector<PathComponent> pointer_components(std::string_view pointer);

// A prefix, a root or `..`.
bool is_escaping_component(const PathComponent& component);

// What a package's strings tree may hold in all.
inline constexpr std::uint64_t max_strings_bytes = std::uint64_t{256} << 20;

// Copies a folder tree, file contents only; links are copied as the files they lead to, and
// anything else that is not a regular file or a folder is refused. More than `max_bytes` in all
// fails with invalid_data. Ends at the first failure, leaving what was copied.
std::expected<void, IoError> copy_dir_recursive(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                std::uint64_t max_bytes = max_strings_bytes);

// ---- loading ----

struct NameAndProfile {
  std::string_view name{};
  std::optional<std::string_view> profile{};
  bool operator==(const NameAndProfile&) const = default;
};

// "a" names no profile; "a:b:c" names profile "b:c"; "a:" the empty profile.
NameAndProfile split_name_profile(std::string_view specification);

// The record and manifest of the adapter that `specification` ("name" or "name:profile") names,
// with the profile applied: a shipped one when the manifest has it, else the user profile file.
std::expected<LoadedAdapter, RegistryError> load_adapter(const std::filesystem::path& root,
                                                         std::string_view specification);

// The record's manifest, read and validated: from the registry in copy mode, from source_dir in
// pointer mode (DeferredManifest when it is not found there).
std::expected<manifest::Manifest, RegistryError> load_manifest(const std::filesystem::path& root,
                                                               const AdapterRecord& record);

// The manifest to use: a copy without a profile, else the shipped or user profile laid over it.
std::expected<manifest::Manifest, RegistryError> apply_profile(
    manifest::Manifest manifest, const std::filesystem::path& root, std::string_view name,
    std::optional<std::string_view> profile);

// The same two, in place: `out` as default-constructed, and a manifest read from TOML text (whose
// written form needs no check, see overlay_read_manifest). On failure the manifest is left partly
// read or changed.
std::expected<void, RegistryError> read_manifest(const std::filesystem::path& root,
                                                 const AdapterRecord& record,
                                                 manifest::Manifest& out);
std::expected<void, RegistryError> overlay_profile(manifest::Manifest& manifest,
                                                   const std::filesystem::path& root,
                                                   std::string_view name,
                                                   std::optional<std::string_view> profile);

}  // namespace kav::registry
