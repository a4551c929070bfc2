/*
 * Lays profile overlays over manifests. The parent's consent floors are noted first, then the
 * overlay is read straight into the manifest, profiles are cleared, and the result is validated
 * and checked against those floors. The copying and moving entry points first refuse a parent
 * whose written TOML form would fail, since this read stands in for merging into that form. The
 * ranks turn both consent enums into numbers, where a lower rank is laxer.
 */
#include "registry/profile.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kav::registry {

namespace {

using manifest::Manifest;
using manifest::ManifestError;

// Copies a node of any kind by visiting its concrete type and copy-constructing that type on the
// heap.
std::unique_ptr<toml::node> copy_node(const toml::node& node) {
  return node.visit([](const auto& value) -> std::unique_ptr<toml::node> {
    return std::make_unique<std::remove_cvref_t<decltype(value)>>(value);
  });
}

template <class E>
std::string debug_name(E value) {
  return schema::debug_variant_name(schema::enum_name(value));
}

std::string loosened(std::string_view setting, std::string child, std::string parent) {
  return "profile loosens a consent floor: " + std::string(setting) + " " + child +
         " is laxer than parent " + parent + " (tighten-only)";
}

// The parent's settings that a profile may not loosen; none without a shell table.
struct ConsentFloors {
  manifest::ShellApproval require_approval;
  manifest::OverCap over_cap;
};

// Taken before the overlay is read, because the read overwrites the same shell table.
std::optional<ConsentFloors> consent_floors(const Manifest& manifest) {
  if (!manifest.shell) return std::nullopt;
  return ConsentFloors{manifest.shell->require_approval, manifest.shell->over_cap};
}

std::expected<void, ManifestError> keeps_floors(const std::optional<ConsentFloors>& parent,
                                                const Manifest& child) {
  // With no parent floors, or a child with no shell table, there is nothing to compare and the
  // check passes.
  if (!parent || !child.shell) return {};
  const auto& c = *child.shell;
  // Example: a parent with always (rank 2) and a child with remembered (rank 1) fails; an equal or
  // higher rank passes.
  if (approval_rank(c.require_approval) < approval_rank(parent->require_approval)) {
    return std::unexpected(manifest::wrap_validation_error(loosened(
        "require_approval", debug_name(c.require_approval), debug_name(parent->require_approval))));
  }
  if (over_cap_rank(c.over_cap) < over_cap_rank(parent->over_cap)) {
    return std::unexpected(manifest::wrap_validation_error(
        loosened("over_cap", debug_name(c.over_cap), debug_name(parent->over_cap))));
  }
  return {};
}

// A parent that could not be written is refused as a base, as merging into its written form was.
std::unexpected<ManifestError> base_unwritable(const toml_schema::TomlError& error) {
  return std::unexpected(
      manifest::wrap_validation_error("profile base serialize failed: " + error.to_string()));
}

}  // namespace

std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest,
                                                             std::string_view name) {
  return apply_shipped_profile(Manifest(manifest), name);
}

std::expected<Manifest, ManifestError> apply_shipped_profile(Manifest&& manifest,
                                                             std::string_view name) {
  if (!manifest.profiles.contains(name)) {
    return std::unexpected(ManifestError{ManifestError::UnknownProfile{std::string(name)}});
  }
  // Checked before overlaying, so a base whose written form would fail is refused even though this
  // path never writes it.
  if (auto error = toml_schema::first_write_error(manifest)) return base_unwritable(*error);
  if (auto laid = overlay_shipped_profile(manifest, name); !laid) {
    return std::unexpected(std::move(laid.error()));
  }
  return std::move(manifest);
}

std::expected<void, ManifestError> overlay_shipped_profile(Manifest& manifest,
                                                           std::string_view name) {
  // Moved out first: the overlay node points into this table, and the manifest's own profiles are
  // cleared during the read, so this local copy keeps the node alive.
  const manifest::RawTable profiles = std::exchange(manifest.profiles, {});
  const toml::node* overlay = manifest::toml_table(profiles).get(name);
  // Callers can reach this function directly, so a missing name gives UnknownProfile here as well.
  if (!overlay) {
    return std::unexpected(ManifestError{ManifestError::UnknownProfile{std::string(name)}});
  }
  return overlay_read_manifest(manifest, *overlay);
}

std::expected<Manifest, ManifestError> apply_profile_overlay(const Manifest& parent,
                                                             const toml::node& overlay) {
  return apply_profile_overlay(Manifest(parent), overlay);
}

std::expected<Manifest, ManifestError> apply_profile_overlay(Manifest&& parent,
                                                             const toml::node& overlay) {
  if (auto error = toml_schema::first_write_error(parent)) return base_unwritable(*error);
  Manifest child = std::move(parent);
  if (auto laid = overlay_read_manifest(child, overlay); !laid) {
    return std::unexpected(std::move(laid.error()));
  }
  return child;
}

std::expected<void, ManifestError> overlay_read_manifest(Manifest& manifest,
                                                         const toml::node& overlay) {
  // The overlay is read over the parent, which gives what reading the parent's written form
  // with the overlay merged in (merge_toml) gives, without building that form.
  const std::optional<ConsentFloors> floors = consent_floors(manifest);
  // The child ships no profiles whatever the overlay holds there; emptied first, the parent's
  // are not merged only to be dropped.
  manifest.profiles.clear();
  if (auto read = toml_schema::overlay_value(overlay, manifest); !read) {
    return std::unexpected(manifest::convert_parse_error(std::move(read.error())));
  }
  // The overlay may have written profiles back, so they are dropped again before validation sees
  // them.
  manifest.profiles.clear();
  // Validation runs before the floor check, so an invalid child reports its validation error
  // first.
  if (auto valid = manifest::validate_manifest(manifest); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return keeps_floors(floors, manifest);
}

std::unique_ptr<toml::node> merge_toml(const toml::node& base, const toml::node& overlay) {
  const toml::table* base_table = base.as_table();
  const toml::table* overlay_table = overlay.as_table();
  // When either side is not a table, the overlay wins whole: a string over a table gives a copy of
  // the string.
  if (!base_table || !overlay_table) return copy_node(overlay);
  // The base table is copied so that neither input changes; the overlay is then merged into that
  // copy.
  auto merged = std::make_unique<toml::table>(*base_table);
  toml_schema::merge_tables(*merged, *overlay_table);
  return merged;
}

std::expected<void, ManifestError> check_consent_floors(const Manifest& parent,
                                                        const Manifest& child) {
  return keeps_floors(consent_floors(parent), child);
}

// none < remembered < always: a higher rank is stricter, and keeps_floors refuses a child ranked
// below its parent.
std::uint8_t approval_rank(manifest::ShellApproval approval) {
  switch (approval) {
    case manifest::ShellApproval::none:
      return 0;
    case manifest::ShellApproval::remembered:
      return 1;
    case manifest::ShellApproval::always:
      return 2;
  }
  return 0;
}

std::uint8_t over_cap_rank(manifest::OverCap over_cap) {
  // Only reject counts as strict; every other OverCap ranks 0, so those may replace one another,
  // but none may replace reject.
  return over_cap == manifest::OverCap::reject ? 1 : 0;
}

}  // namespace kav::registry
