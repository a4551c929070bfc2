// The registry's readers of outside files: record.toml, and user profiles laid over a manifest.
// A record read is written back and reads back equal, and the file reads as its text; a profile
// laid over the manifest gives what merging the written manifest with it and reading the merge
// gives, and the child keeps the parent's consent floors.
//
// Input: the text of record.toml, a 0x00 byte, the text of a user profile.

#include <filesystem>

#include "common/toml_schema.hpp"
#include "fuzz_check.hpp"
#include "manifest/manifest.hpp"
#include "manifest/manifest_toml.hpp"
#include "registry/profile.hpp"
#include "registry/record.hpp"

using namespace kav;

namespace {

// The registry root is the scratch folder, holding one adapter folder.
constexpr std::string_view adapter = "fuzzed";

const std::filesystem::path& root() {
  static const bool made = std::filesystem::create_directories(fuzz::scratch_folder() / adapter);
  (void)made;
  return fuzz::scratch_folder();
}

// The parent every profile is laid over: a shell adapter with consent settings to keep.
const manifest::Manifest& parent() {
  static const manifest::Manifest m = [] {
    auto parsed = manifest::parse_manifest(R"([adapter]
name = "parent"
kind = "shell"
version = "1"
min_kav_core_version = "0.1"

[shell]
spawn = "sh"
require_approval = "remembered"
)");
    fuzz::check(parsed.has_value(), "the parent manifest reads");
    return *parsed;
  }();
  return m;
}

void check_record(std::string_view text) {
  auto record = registry::record_from_toml(text);
  fuzz::write_file(registry::record_path(root(), adapter), text);
  auto from_file = registry::read_record(root(), adapter);
  if (from_file) {
    fuzz::check(record.has_value(), "record.toml: the file reads only when its text does");
    fuzz::check_equal(*from_file, *record, "record.toml: the file reads as its text");
  }
  if (!record) return;
  auto written = registry::record_to_toml(*record);
  if (!written) return;  // a value TOML cannot hold
  auto back = registry::record_from_toml(*written);
  fuzz::check(back.has_value(), "record.toml: a written record reads back", *written);
  fuzz::check_equal(*back, *record, "record.toml: a written record reads back equal");
}

void check_profile(std::string_view text) {
  auto overlay = toml_schema::parse(text, "profile.toml");
  if (!overlay) return;
  auto child = registry::apply_profile_overlay(parent(), *overlay);
  if (!child) return;
  fuzz::check(registry::check_consent_floors(parent(), *child).has_value(),
              "a profile keeps the parent's consent floors");
  fuzz::check(manifest::validate_manifest(*child).has_value(), "a profile's child validates");
  fuzz::check(child->profiles.empty(), "a profile's child ships no profiles");

  auto base = manifest::write_manifest(parent());
  fuzz::check(base.has_value(), "the parent manifest can be written");
  auto merged = registry::merge_toml(*base, *overlay);
  auto want = manifest::deserialize_manifest_from_value(*merged);
  fuzz::check(want.has_value(), "the merged manifest reads");
  want->profiles.clear();
  fuzz::check_equal(*child, *want, "laying a profile over equals merging and reading the merge");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto cut = input.find('\0');
  check_record(input.substr(0, cut));
  if (cut != std::string_view::npos) check_profile(input.substr(cut + 1));
  return 0;
}
