#include "registry/profile.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace kav::registry {

namespace {

using manifest::Manifest;
using manifest::ManifestError;

std::unique_ptr<toml::node> copy_node(const toml::node& node) {
  return node.visit([](const auto& value) -> std::unique_ptr<toml::node> {
    return std::make_unique<std::remove_cvref_t<decltype(value)>>(value);
  });
}

// Lays the overlay's keys into `base`, tables merging at every depth.
void merge_into(toml::table& base, const toml::table& overlay) {
  for (const auto& [key, value] : overlay) {
    toml::node* existing = base.get(key);
    const toml::table* overlay_table = value.as_table();
    if (existing && existing->is_table() && overlay_table) {
      merge_into(*existing->as_table(), *overlay_table);
      continue;
    }
    value.visit([&](const auto& v) { base.insert_or_assign(key, v); });
  }
}

template <class E>
std::string debug_name(E value) {
  return schema::debug_variant_name(schema::enum_name(value));
}

std::string loosened(std::string_view setting, std::string child, std::string parent) {
  return "profile loosens a consent floor: " + std::string(setting) + " " + child +
         " is laxer than parent " + parent + " (tighten-only)";
}

}  // namespace

std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest,
                                                             std::string_view name) {
  const toml::node* overlay = manifest.profiles.get(name);
  if (!overlay) {
    return std::unexpected(ManifestError{ManifestError::UnknownProfile{std::string(name)}});
  }
  return apply_profile_overlay(manifest, *overlay);
}

std::expected<Manifest, ManifestError> apply_profile_overlay(const Manifest& parent,
                                                             const toml::node& overlay) {
  auto base = manifest::write_manifest(parent);
  if (!base) {
    return std::unexpected(manifest::wrap_validation_error("profile base serialize failed: " +
                                                           base.error().to_string()));
  }
  // The written table is ours: merging into it spares merge_toml's copy of the base.
  std::expected<Manifest, manifest::TomlError> child;
  if (const toml::table* overlay_table = overlay.as_table()) {
    merge_into(*base, *overlay_table);
    child = manifest::deserialize_manifest_from_value(*base);
  } else {
    child = manifest::deserialize_manifest_from_value(overlay);
  }
  if (!child) return std::unexpected(manifest::convert_parse_error(std::move(child.error())));
  child->profiles.clear();
  if (auto valid = manifest::validate_manifest(*child); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto floors = check_consent_floors(parent, *child); !floors) {
    return std::unexpected(std::move(floors.error()));
  }
  return std::move(*child);
}

std::unique_ptr<toml::node> merge_toml(const toml::node& base, const toml::node& overlay) {
  const toml::table* base_table = base.as_table();
  const toml::table* overlay_table = overlay.as_table();
  if (!base_table || !overlay_table) return copy_node(overlay);
  auto merged = std::make_unique<toml::table>(*base_table);
  merge_into(*merged, *overlay_table);
  return merged;
}

std::expected<void, ManifestError> check_consent_floors(const Manifest& parent,
                                                        const Manifest& child) {
  if (!parent.shell || !child.shell) return {};
  const auto& p = *parent.shell;
  const auto& c = *child.shell;
  if (approval_rank(c.require_approval) < approval_rank(p.require_approval)) {
    return std::unexpected(manifest::wrap_validation_error(loosened(
        "require_approval", debug_name(c.require_approval), debug_name(p.require_approval))));
  }
  if (over_cap_rank(c.over_cap) < over_cap_rank(p.over_cap)) {
    return std::unexpected(manifest::wrap_validation_error(
        loosened("over_cap", debug_name(c.over_cap), debug_name(p.over_cap))));
  }
  return {};
}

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
  return over_cap == manifest::OverCap::reject ? 1 : 0;
}

}  // namespace kav::registry
