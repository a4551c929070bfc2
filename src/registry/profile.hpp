#pragma once

// Profiles: partial manifests laid over an adapter's manifest. A profile may tighten the shell's
// consent settings, never loosen them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "manifest/manifest.hpp"
#include "manifest/manifest_toml.hpp"

namespace kav::registry {

// The child of the shipped profile `name` (UnknownProfile when the manifest has none).
std::expected<manifest::Manifest, manifest::ManifestError> apply_shipped_profile(
    const manifest::Manifest& manifest, std::string_view name);
// The same, taking the manifest over rather than copying it.
std::expected<manifest::Manifest, manifest::ManifestError> apply_shipped_profile(
    manifest::Manifest&& manifest, std::string_view name);

// The parent written as a TOML value, the overlay merged in, read back and validated; the child
// ships no profiles and keeps the parent's consent floors.
std::expected<manifest::Manifest, manifest::ManifestError> apply_profile_overlay(
    const manifest::Manifest& parent, const toml::node& overlay);
// The same, taking the parent over rather than copying it; `overlay` must not live inside it.
std::expected<manifest::Manifest, manifest::ManifestError> apply_profile_overlay(
    manifest::Manifest&& parent, const toml::node& overlay);

// In place, for a manifest read from TOML text (parse_manifest, perhaps with one profile laid
// over it): every value it holds came from TOML, so its written form cannot fail and that check is
// left out. On failure `manifest` is left partly changed.
std::expected<void, manifest::ManifestError> overlay_read_manifest(manifest::Manifest& manifest,
                                                                   const toml::node& overlay);
std::expected<void, manifest::ManifestError> overlay_shipped_profile(manifest::Manifest& manifest,
                                                                     std::string_view name);

// Tables merge key by key at every depth; anything else (arrays included) is replaced whole by
// the overlay. Neither input changes.
std::unique_ptr<toml::node> merge_toml(const toml::node& base, const toml::node& overlay);

// The child's shell require_approval and over_cap are at least as strict as the parent's.
std::expected<void, manifest::ManifestError> check_consent_floors(const manifest::Manifest& parent,
                                                                  const manifest::Manifest& child);

std::uint8_t approval_rank(manifest::ShellApproval approval);
std::uint8_t over_cap_rank(manifest::OverCap over_cap);

}  // namespace kav::registry
