/*
 * Tests the per-adapter record file at root/name/record.toml. Writing puts the keys in a fixed
 * order and reading back goes by strict rules. The tests also cover the error each failure gives
 * and the path helpers that place records, manifests, profiles and strings under the registry
 * root. The RegistryTest fixture supplies a scratch root, a source folder and file helpers. The
 * last test pins the debug text of each RegistryError variant it lists, which to_string and
 * schema::debug_string must both produce.
 */
#include "registry/record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "registry_fixture.hpp"

namespace kav::registry {
namespace {

using Record = RegistryTest;

// The source_dir holds a backslash, a space and double quotes, so a round trip also checks that
// string escaping survives writing and reading.
AdapterRecord sample(std::string name = "a") {
  return AdapterRecord{.name = std::move(name),
                       .kind = manifest::AdapterKind::shell,
                       .mode = RecordMode::pointer,
                       .source_dir = "C:\\src \"x\"",
                       .registered_at_ms = 1000,
                       .active = true};
}

TEST_F(Record, WritesKeysInDeclarationOrderAndReadsBack) {
  // write_record does not make the adapter folder (WriteFailures shows it fails without one), so
  // the folder is made first.
  std::filesystem::create_directories(root() / "a");
  ASSERT_TRUE(write_record(root(), sample()).has_value());
  const std::string text = read(record_path(root(), "a"));
  std::vector<std::string> keys;
  // Splits the text at each newline and keeps what precedes " = " as the key. A final line without
  // a newline moves at to the end and stops the loop.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    keys.push_back(line.substr(0, line.find(" = ")));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "mode", "source_dir",
                                            "registered_at_ms", "active"}))
      << text;
  // The time is written as a bare integer and the flag as true, and the text ends with a newline
  // after the last key.
  EXPECT_NE(text.find("\nregistered_at_ms = 1000\nactive = true\n"), std::string::npos) << text;
  EXPECT_EQ(read_record(root(), "a"), sample());

  // A second write leaves exactly the second record.
  AdapterRecord second = sample();
  second.mode = RecordMode::copy;
  second.registered_at_ms = 2;
  second.active = false;
  ASSERT_TRUE(write_record(root(), second).has_value());
  EXPECT_EQ(read_record(root(), "a"), second);
  EXPECT_FALSE(std::filesystem::exists(root() / "a" / "record.toml.tmp"));
}

// registered_at_ms is unsigned, but a TOML integer is signed 64-bit. One past the signed maximum
// is refused as BadRecord, with the message prefixed by the adapter name, and no record file is
// left.
TEST_F(Record, WriteFailures) {
  std::filesystem::create_directories(root() / "a");
  AdapterRecord huge = sample();
  huge.registered_at_ms = 9223372036854775808u;
  auto written = write_record(root(), huge);
  ASSERT_FALSE(written.has_value());
  const auto* bad = std::get_if<RegistryError::BadRecord>(&written.error().value);
  ASSERT_NE(bad, nullptr) << debug(written.error());
  EXPECT_TRUE(bad->message.starts_with("a: ")) << bad->message;
  EXPECT_FALSE(std::filesystem::exists(record_path(root(), "a")));

  // The signed maximum itself still fits and is written.
  huge.registered_at_ms = 9223372036854775807u;
  EXPECT_TRUE(write_record(root(), huge).has_value());

  // The folder is not created.
  written = write_record(root(), sample("b"));
  // No folder b was made under the root, so the write fails as an I/O error.
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(std::holds_alternative<RegistryError::Io>(written.error().value));

  // Nor is a name written that would leave the root.
  written = write_record(root(), sample(".."));
  ASSERT_FALSE(written.has_value());
  // A name of ".." would place the record outside the root, so it is refused as a bad record
  // rather than an I/O error.
  EXPECT_TRUE(std::holds_alternative<RegistryError::BadRecord>(written.error().value));
}

// Reading accepts extra keys, any key order and the mode given as a table holding one empty table.
// It refuses a missing key, a mode in the wrong case, a negative time, an unknown kind, a mode
// table whose value is not a table, a duplicate key, text that is not TOML, and a name that would
// leave the root.
TEST_F(Record, ReadsByTheRecordRules) {
  const std::string good =
      "name = 'a'\nkind = 'harness'\nmode = 'copy'\nsource_dir = 's'\nregistered_at_ms = 5\n"
      "active = true\n";
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {good, true},
      {good + "seventh = [1, { x = 2 }]\n", true},
      {"active = true\nregistered_at_ms = 5\nsource_dir = 's'\nmode = { copy = {} }\n"
       "kind = 'harness'\nname = 'a'\n",
       true},
      {"name = 'a'\nkind = 'harness'\nmode = 'copy'\nsource_dir = 's'\nregistered_at_ms = 5\n",
       false},
      {"name = 'a'\nkind = 'harness'\nmode = 'Copy'\nsource_dir = 's'\nregistered_at_ms = 5\n"
       "active = true\n",
       false},
      {"name = 'a'\nkind = 'harness'\nmode = 'copy'\nsource_dir = 's'\nregistered_at_ms = -5\n"
       "active = true\n",
       false},
      {"name = 'a'\nkind = 'robot'\nmode = 'copy'\nsource_dir = 's'\nregistered_at_ms = 5\n"
       "active = true\n",
       false},
      {"name = 'a'\nkind = 'harness'\nmode = { copy = 1 }\nsource_dir = 's'\n"
       "registered_at_ms = 5\nactive = true\n",
       false},
      {"name = 'a'\nname = 'b'\n", false},
      {"not toml", false},
      // The record's own name chooses a folder too.
      {"name = '../x'\nkind = 'harness'\nmode = 'copy'\nsource_dir = 's'\nregistered_at_ms = 5\n"
       "active = true\n",
       false},
  };
  for (const Case& c : cases) {
    // The same record file under "req" is overwritten for each case, and every refusal is
    // BadRecord carrying the requested name, not the name inside the file.
    write(record_path(root(), "req"), c.text);
    auto record = read_record(root(), "req");
    if (c.reads) {
      ASSERT_TRUE(record.has_value()) << c.text << debug(record.error());
      EXPECT_EQ(record->name, "a");  // not compared with the requested name
      EXPECT_EQ(record->registered_at_ms, 5u);
    } else {
      ASSERT_FALSE(record.has_value()) << c.text;
      EXPECT_EQ(record.error(), (RegistryError{RegistryError::BadRecord{"req"}})) << c.text;
    }
  }
}

// An adapter with a manifest but no record reads as NotRegistered.
TEST_F(Record, WhatIsNotARecordFile) {
  write(registry_manifest_path(root(), "a"), harness_manifest("a"));
  EXPECT_EQ(read_record(root(), "a").error(), (RegistryError{RegistryError::NotRegistered{"a"}}));

  // A folder standing where the record file belongs is an I/O error, not a bad record.
  std::filesystem::create_directories(record_path(root(), "a"));
  EXPECT_TRUE(std::holds_alternative<RegistryError::Io>(read_record(root(), "a").error().value));

  // A byte that is not valid UTF-8 makes the read fail as I/O with kind invalid_data before the
  // text is judged as a record.
  write(record_path(root(), "b"), "name = '\xFF'\n");
  const auto error = read_record(root(), "b").error();
  const auto* io = std::get_if<RegistryError::Io>(&error.value);
  ASSERT_NE(io, nullptr) << debug(error);
  EXPECT_EQ(io->error.kind, IoErrorKind::invalid_data);
}

// These helpers only join path parts and never look at the disk.
TEST(RegistryPaths, JoinComponents) {
  const std::filesystem::path root = path_of("r");
  EXPECT_EQ(record_path(root, "a"), root / "a" / "record.toml");
  EXPECT_EQ(registry_manifest_path(root, "a"), root / "a" / "manifest.toml");
  EXPECT_EQ(profiles_dir(root, "a"), root / "a" / "profiles");
  // The extension is appended to the profile name, never substituted.
  EXPECT_EQ(user_profile_path(root, "a", "x.y"), root / "a" / "profiles" / "x.y.toml");
  // An empty profile name still gets the extension, giving a file named only ".toml".
  EXPECT_EQ(user_profile_path(root, "a", ""), root / "a" / "profiles" / ".toml");

  AdapterRecord record = sample("n");
  record.mode = RecordMode::copy;
  // In copy mode, content and strings live in the adapter's folder under the root. In pointer mode
  // they live in the record's source_dir, even one that does not exist.
  EXPECT_EQ(content_dir(root, record), root / "n");
  EXPECT_EQ(strings_dir(root, record), root / "n" / "strings");
  record.mode = RecordMode::pointer;
  record.source_dir = "/no/such/folder";
  EXPECT_EQ(content_dir(root, record), path_of("/no/such/folder"));
  EXPECT_EQ(strings_dir(root, record), path_of("/no/such/folder") / "strings");
}

// A folder gets manifest.toml appended, and an existing file is kept as given.
TEST_F(Record, SourceManifestPath) {
  std::filesystem::create_directories(source());
  write(source() / "other.toml", "");
  EXPECT_EQ(source_manifest_path(source()), source() / "manifest.toml");
  EXPECT_EQ(source_manifest_path(source() / "other.toml"), source() / "other.toml");
  // A path that does not exist is kept as given too, and is not taken for a folder.
  EXPECT_EQ(source_manifest_path(source() / "missing"), source() / "missing");
}

// The debug form uses a Rust-like notation. Strings are quoted with backslashes and quotes
// escaped, the OS code reads Some(n) or None, and a wrapped IoError appears as inner.
TEST(RegistryErrorDebug, EveryVariant) {
  using E = RegistryError;
  const IoError io(IoErrorKind::not_found, "cannot open 'm': gone", 2);
  struct Case {
    RegistryError error;
    std::string form;
  };
  // DeferredManifest is the only variant here printed with named fields; every other listed
  // variant wraps a single value in parentheses.
  const Case cases[] = {
      {E{E::Io{io}},
       "Io(IoError { kind: NotFound, os_code: Some(2), message: \"cannot open 'm': gone\" })"},
      {E{E::Io{IoError(IoErrorKind::other, "outer").with_inner(io)}},
       "Io(IoError { kind: Other, os_code: None, message: \"outer\", inner: IoError { kind: "
       "NotFound, os_code: Some(2), message: \"cannot open 'm': gone\" } })"},
      {E{E::Manifest{manifest::wrap_validation_error("adapter.name must not be empty")}},
       "Manifest(Validation(\"adapter.name must not be empty\"))"},
      {E{E::Manifest{{manifest::ManifestError::UnknownProfile{"p"}}}},
       "Manifest(UnknownProfile(\"p\"))"},
      {E{E::NotRegistered{"a\"b"}}, "NotRegistered(\"a\\\"b\")"},
      {E{E::BadRecord{"profiles/x"}}, "BadRecord(\"profiles/x\")"},
      {E{E::InvalidProfileName{"b:c"}}, "InvalidProfileName(\"b:c\")"},
      {E{E::ProfileShadowsShipped{"p"}}, "ProfileShadowsShipped(\"p\")"},
      {E{E::ProfileNotFound{""}}, "ProfileNotFound(\"\")"},
      {E{E::ShippedProfileImmutable{"p"}}, "ShippedProfileImmutable(\"p\")"},
      {E{E::BadStringPointer{"pointer '' must"}}, "BadStringPointer(\"pointer '' must\")"},
      {E{E::DeferredManifest{"mock", "C:\\src\\mock"}},
       "DeferredManifest { adapter: \"mock\", dir: \"C:\\\\src\\\\mock\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.form);
    EXPECT_EQ(schema::debug_string(c.error), c.form);
  }
}

}  // namespace
}  // namespace kav::registry
