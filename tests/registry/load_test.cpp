/*
 * Checks how load_adapter turns a spec, "name" or "name:profile", into a LoadedAdapter from a
 * registry root that the RegistryTest fixture fills. It reads the adapter's record, then its
 * manifest, either from the registry's copy or, in pointer mode, in place from the source, and
 * then applies a profile. Each test installs through the fixture, edits records, manifests or
 * profile files on disk, and checks either the loaded result or the exact RegistryError variant. A
 * profile shipped in the manifest wins over a user profile file, and names that are not plain
 * single entries are refused even where a matching file exists.
 */
#include <gtest/gtest.h>

#include <string>

#include "registry/registry.hpp"
#include "registry_fixture.hpp"

namespace kav::registry {
namespace {

using manifest::ManifestError;
using manifest::OverCap;
using manifest::ShellApproval;
using Load = RegistryTest;

// When the load succeeded, this returns BadRecord{"loaded"}, which no error expected in these
// tests equals, so the caller's check fails too instead of calling error() on a value.
RegistryError error_of(const std::expected<LoadedAdapter, RegistryError>& loaded) {
  EXPECT_FALSE(loaded.has_value());
  return loaded ? RegistryError{RegistryError::BadRecord{"loaded"}} : loaded.error();
}

// Only the first colon splits: "a:b:c" gives the profile "b:c". A trailing colon gives an empty
// profile, not none, and a leading colon gives an empty name.
TEST(SplitNameProfile, SplitsOnceAtTheFirstColon) {
  EXPECT_EQ(split_name_profile("a"), (NameAndProfile{"a", std::nullopt}));
  EXPECT_EQ(split_name_profile("a:b"), (NameAndProfile{"a", "b"}));
  EXPECT_EQ(split_name_profile("a:b:c"), (NameAndProfile{"a", "b:c"}));
  EXPECT_EQ(split_name_profile("a:"), (NameAndProfile{"a", ""}));
  EXPECT_EQ(split_name_profile(":p"), (NameAndProfile{"", "p"}));
}

TEST_F(Load, CopyModeLoadsWhatWasRegistered) {
  const auto registered = install(harness_manifest("a"));
  auto loaded = load_adapter(root(), "a");
  ASSERT_TRUE(loaded.has_value()) << debug(loaded.error());
  EXPECT_EQ(*loaded, registered);

  // The copy lives in the registry: the source can go.
  std::filesystem::remove_all(source());
  EXPECT_TRUE(load_adapter(root(), "a").has_value());

  // Without the registry's copy it is an I/O failure, not a deferred manifest.
  std::filesystem::remove(registry_manifest_path(root(), "a"));
  const auto error = error_of(load_adapter(root(), "a"));
  const auto* io = std::get_if<RegistryError::Io>(&error.value);
  ASSERT_NE(io, nullptr) << debug(error);
  EXPECT_EQ(io->error.kind, IoErrorKind::not_found);
}

TEST_F(Load, PointerModeReadsInPlaceAndDefersAMissingManifest) {
  const std::string delegated = "[update]\navenue = 'delegated'\ncommand = 'u'\n";
  install(harness_manifest("p", delegated));
  auto loaded = load_adapter(root(), "p");
  ASSERT_TRUE(loaded.has_value()) << debug(loaded.error());

  // Edited in place, the source's manifest is what the next load sees.
  write(source() / "manifest.toml",
        harness_manifest("p", delegated + "[digest]\nextractor = 'e'\nsource = 's'\n"));
  loaded = load_adapter(root(), "p");
  ASSERT_TRUE(loaded.has_value()) << debug(loaded.error());
  EXPECT_TRUE(loaded->manifest.digest.has_value());

  // With the source gone, pointer mode reports DeferredManifest with the name and the source's
  // path text, where copy mode would report an I/O error.
  std::filesystem::remove_all(source());
  EXPECT_EQ(error_of(load_adapter(root(), "p")),
            (RegistryError{RegistryError::DeferredManifest{"p", text_of(source())}}));
}

TEST_F(Load, PointerModeSourceThatNamesAFileIsTheManifest) {
  const std::string manifest =
      harness_manifest("f", "[update]\navenue = 'gh_release'\nrepo = 'r'\n");
  write(source() / "custom.toml", manifest);
  ASSERT_TRUE(register_adapter(root(), source() / "custom.toml", 1).has_value());
  AdapterRecord record = read_record(root(), "f").value();
  // The record is rewritten so that source_dir names custom.toml itself, and the load must read
  // that file as the manifest although it is not called manifest.toml.
  record.source_dir = text_of(source() / "custom.toml");
  ASSERT_TRUE(write_record(root(), record).has_value());
  auto loaded = load_adapter(root(), "f");
  ASSERT_TRUE(loaded.has_value()) << debug(loaded.error());
  EXPECT_EQ(loaded->manifest.adapter.name, "f");
}

TEST_F(Load, RecordFailures) {
  install(harness_manifest("a"));
  EXPECT_EQ(error_of(load_adapter(root(), "missing")),
            (RegistryError{RegistryError::NotRegistered{"missing"}}));

  AdapterRecord record = read_record(root(), "a").value();
  record.active = false;
  ASSERT_TRUE(write_record(root(), record).has_value());
  // An inactive record counts as not registered, and the error names only the adapter part of
  // "a:p".
  EXPECT_EQ(error_of(load_adapter(root(), "a:p")),
            (RegistryError{RegistryError::NotRegistered{"a"}}));

  // Valid TOML that lacks the record's other fields is a BadRecord named after the adapter.
  write(record_path(root(), "a"), "name = 'a'\n");
  EXPECT_EQ(error_of(load_adapter(root(), "a")), (RegistryError{RegistryError::BadRecord{"a"}}));
}

TEST_F(Load, ManifestThatNoLongerValidates) {
  install(harness_manifest("a"));
  // Still valid TOML, but a manifest with only a name fails validation and comes back as
  // RegistryError::Manifest.
  write(registry_manifest_path(root(), "a"), "[adapter]\nname = 'a'\n");
  const auto error = error_of(load_adapter(root(), "a"));
  EXPECT_TRUE(std::holds_alternative<RegistryError::Manifest>(error.value)) << debug(error);
}

TEST_F(Load, RecordNameDiffersFromItsFolder) {
  // The copy-mode manifest comes from the record's own name, user profiles from the requested.
  install(harness_manifest("real"));
  std::filesystem::create_directories(root() / "alias");
  std::filesystem::copy_file(record_path(root(), "real"), record_path(root(), "alias"));
  write(profiles_dir(root(), "alias") / "x.toml", "[adapter]\nversion = '2'\n");
  write(profiles_dir(root(), "real") / "x.toml", "[adapter]\nversion = '3'\n");
  // The record is read from the alias folder but names "real", and version 2 shows that the
  // profile file came from the alias's profiles folder.
  auto loaded = load_adapter(root(), "alias:x");
  ASSERT_TRUE(loaded.has_value()) << debug(loaded.error());
  EXPECT_EQ(loaded->record.name, "real");
  EXPECT_EQ(loaded->manifest.adapter.version, "2");
}

TEST_F(Load, UnplainNamesNeverReachTheFileSystem) {
  install(harness_manifest("a"));
  // An adapter outside the root that a path-like name would reach.
  write(root().parent_path() / "outside" / "record.toml", read(record_path(root(), "a")));
  // Each spec fails as NotRegistered with the name part that split_name_profile gives, so "C:x"
  // reports "C", and the record written beside the root is never loaded.
  for (std::string_view spec :
       {"../outside", "..\\outside", "", ".", "..", "a/.", "C:x", "con", "a.", "a\tb"}) {
    const auto error = error_of(load_adapter(root(), spec));
    EXPECT_EQ(
        error,
        (RegistryError{RegistryError::NotRegistered{std::string(split_name_profile(spec).name)}}))
        << spec << ": " << debug(error);
  }

  // User profile file names must be one entry of the profiles folder.
  write(root() / "a" / "secret.toml", "[adapter]\nversion = '9'\n");
  // Here "a:b:c" splits to the profile "b:c", which is not shipped, so it is checked as a file
  // name and refused for its colon, unlike the shipped profile below.
  for (std::string_view profile : {"../secret", "..\\secret", "b:c", "sub/x", "con", "x\x01"}) {
    const auto error = error_of(load_adapter(root(), "a:" + std::string(profile)));
    EXPECT_EQ(error, (RegistryError{RegistryError::InvalidProfileName{std::string(profile)}}))
        << profile << ": " << debug(error);
  }
  // The empty profile looks for ".toml", which is a plain name.
  EXPECT_EQ(error_of(load_adapter(root(), "a:")),
            (RegistryError{RegistryError::ProfileNotFound{""}}));
  // Once ".toml" exists, the empty profile loads it like any other profile file.
  write(profiles_dir(root(), "a") / ".toml", "[adapter]\nversion = 'dot'\n");
  EXPECT_EQ(load_adapter(root(), "a:").value().manifest.adapter.version, "dot");
}

TEST_F(Load, ShippedProfileWinsOverUserProfileFile) {
  install(harness_manifest("a",
                           "[profiles.p.adapter]\nversion = 'shipped'\n"
                           "[profiles.q.adapter]\nversion = 'q'\n"));
  write(profiles_dir(root(), "a") / "p.toml", "[adapter]\nversion = 'user'\n");
  write(profiles_dir(root(), "a") / "u.toml", "[adapter]\nversion = 'user'\n");

  auto plain = load_adapter(root(), "a");
  ASSERT_TRUE(plain.has_value());
  // Without a profile both shipped profiles stay in the manifest, while a loaded profile leaves
  // the list empty.
  EXPECT_EQ(plain->manifest.profiles.size(), 2u);

  auto shipped = load_adapter(root(), "a:p");
  ASSERT_TRUE(shipped.has_value()) << debug(shipped.error());
  EXPECT_EQ(shipped->manifest.adapter.version, "shipped");
  EXPECT_TRUE(shipped->manifest.profiles.empty());

  auto user = load_adapter(root(), "a:u");
  ASSERT_TRUE(user.has_value()) << debug(user.error());
  EXPECT_EQ(user->manifest.adapter.version, "user");
  EXPECT_TRUE(user->manifest.profiles.empty());
  // A profile changes only the manifest: the record is the same as for the plain load.
  EXPECT_EQ(user->record, plain->record);
}

TEST_F(Load, ProfileNamedWithColonsAndMissingProfiles) {
  install(harness_manifest("a", "[profiles.'b:c'.adapter]\nversion = 'bc'\n"));
  auto loaded = load_adapter(root(), "a:b:c");
  ASSERT_TRUE(loaded.has_value()) << debug(loaded.error());
  EXPECT_EQ(loaded->manifest.adapter.version, "bc");
  EXPECT_EQ(error_of(load_adapter(root(), "a:none")),
            (RegistryError{RegistryError::ProfileNotFound{"none"}}));
}

TEST_F(Load, UserProfileFileFailures) {
  install(harness_manifest("a"));
  write(profiles_dir(root(), "a") / "bad.toml", "[adapter\n");
  // A user profile file that is not valid TOML reports BadRecord with a "profiles/" prefix,
  // whereas a type error below reports a Manifest parse error.
  EXPECT_EQ(error_of(load_adapter(root(), "a:bad")),
            (RegistryError{RegistryError::BadRecord{"profiles/bad"}}));

  // The lone 0xE9 byte is not valid UTF-8, so reading fails with invalid_data before any parsing.
  write(profiles_dir(root(), "a") / "latin1.toml", "x = '\xE9'\n");
  const auto not_utf8 = error_of(load_adapter(root(), "a:latin1"));
  const auto* io = std::get_if<RegistryError::Io>(&not_utf8.value);
  ASSERT_NE(io, nullptr) << debug(not_utf8);
  EXPECT_EQ(io->error.kind, IoErrorKind::invalid_data);

  std::filesystem::create_directories(profiles_dir(root(), "a") / "dir.toml");
  EXPECT_TRUE(
      std::holds_alternative<RegistryError::Io>(error_of(load_adapter(root(), "a:dir")).value));

  // Valid TOML, but the version is an integer, which comes back as Manifest wrapping
  // ManifestError::Parse.
  write(profiles_dir(root(), "a") / "wrong.toml", "[adapter]\nversion = 2\n");
  const auto wrong = error_of(load_adapter(root(), "a:wrong"));
  const auto* m = std::get_if<RegistryError::Manifest>(&wrong.value);
  ASSERT_NE(m, nullptr) << debug(wrong);
  EXPECT_TRUE(std::holds_alternative<ManifestError::Parse>(m->error.value)) << debug(wrong);
}

TEST_F(Load, LoadingChecksNoStringPointers) {
  write(source("with-strings") / "strings" / "gone.txt", "text");
  install(harness_manifest("a",
                           "[strings]\ns = { file = 'gone.txt' }\n"
                           "[profiles.p.strings]\nt = { file = 'gone.txt' }\n"),
          "with-strings");
  // Registration needed the files; they are gone now.
  std::filesystem::remove(source("with-strings") / "strings" / "gone.txt");
  // The registry's copy in the adapter's strings folder is removed too, so no copy of the file is
  // left anywhere.
  std::filesystem::remove(strings_dir(root(), read_record(root(), "a").value()) / "gone.txt");
  EXPECT_TRUE(load_adapter(root(), "a").has_value());
  EXPECT_TRUE(load_adapter(root(), "a:p").has_value());
}

}  // namespace
}  // namespace kav::registry
