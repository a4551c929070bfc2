/*
 * Tests registering an adapter from a source manifest into a registry root. In copy mode the
 * manifest is copied byte for byte, and the strings folder tree is copied as plain content with
 * owner-only permissions. With a delegated or gh_release update avenue only a record pointing at
 * the source is written. Further tests cover what survives a failure at each write step, refusal
 * of FIFOs, sockets, device links and links planted in place of the registry's folders, the byte
 * limit on the strings tree, and the rules and walk order for file pointers in [strings] tables,
 * which must stay inside the strings folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/toml_schema.hpp"
#include "platform/handle.hpp"
#include "registry/registry.hpp"
#include "registry/registry_toml.hpp"
#include "registry_fixture.hpp"
#include "support/fifos.hpp"
#include "support/socket_files.hpp"

namespace kav::registry {
namespace {

using Register = RegistryTest;

// Lists every entry below a folder, files and folders alike, as sorted paths with forward slashes,
// so listings compare the same way on every platform.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // generic_u8string yields char8_t text, and copying it by iterator turns it into a
    // std::string.
    const auto relative = std::filesystem::relative(entry.path(), folder).generic_u8string();
    names.emplace_back(relative.begin(), relative.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

toml::table table_of(const std::string& text) { return toml_schema::parse(text, "t").value(); }

// The fixed end of each refusal message for a pointer that could reach outside the strings folder.
const std::string refusal_tail =
    "' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)";

// The manifest carries a CRLF line end and a comment, and the strings tree has nested and empty
// folders, so the listing and contents prove a full copy.
TEST_F(Register, CopyModeCopiesManifestAndStrings) {
  // Line ends and comments stay as written: the copy is byte for byte.
  const std::string text =
      harness_manifest("a", "# note\r\n[strings]\ngreet = { file = 'g.txt' }\n");
  write(source() / "strings" / "g.txt", "hello");
  write(source() / "strings" / "sub" / "deep" / "d.txt", "deep");
  // An empty folder is copied too, as the listing below shows with strings/empty.
  std::filesystem::create_directories(source() / "strings" / "empty");
  const auto registered = install(text);

  EXPECT_EQ(registered.record, (AdapterRecord{.name = "a",
                                              .kind = manifest::AdapterKind::harness,
                                              .mode = RecordMode::copy,
                                              .source_dir = text_of(source()),
                                              .registered_at_ms = 1000,
                                              .active = true}));
  EXPECT_EQ(registered.manifest, manifest::parse_manifest(text).value());
  EXPECT_EQ(read(registry_manifest_path(root(), "a")), text);
  EXPECT_EQ(entries_of(root() / "a"),
            (std::vector<std::string>{"manifest.toml", "record.toml", "strings", "strings/empty",
                                      "strings/g.txt", "strings/sub", "strings/sub/deep",
                                      "strings/sub/deep/d.txt"}));
  EXPECT_EQ(read(root() / "a" / "strings" / "sub" / "deep" / "d.txt"), "deep");
  EXPECT_EQ(read_record(root(), "a"), registered.record);
}

// A file_pull update still registers in copy mode. Without a strings folder in the source, nothing
// is made for strings.
TEST_F(Register, NoStringsFolderNoStringsCopy) {
  install(harness_manifest("a", "[update]\navenue = 'file_pull'\nrepo = 'r'\nsigning_key = 'k'\n"));
  EXPECT_EQ(entries_of(root() / "a"), (std::vector<std::string>{"manifest.toml", "record.toml"}));
  EXPECT_EQ(read_record(root(), "a")->mode, RecordMode::copy);
}

// A delegated or gh_release update writes only the record, even though the source has a strings
// folder. The root is cleared between the two rounds.
TEST_F(Register, DelegatedAndReleaseUpdatesRegisterPointers) {
  for (const std::string update :
       {"avenue = 'delegated'\ncommand = 'c'\n", "avenue = 'gh_release'\nrepo = 'r'\n"}) {
    write(source() / "strings" / "s.txt", "s");
    const auto registered = install(harness_manifest("p", "[update]\n" + update));
    EXPECT_EQ(registered.record.mode, RecordMode::pointer);
    EXPECT_EQ(entries_of(root() / "p"), (std::vector<std::string>{"record.toml"})) << update;
    std::filesystem::remove_all(root());
  }
}

// source_dir is the folder holding the manifest, whether the source is given as a manifest file of
// any name or as the folder itself.
TEST_F(Register, SourceDirOfAFileOrAFolder) {
  write(source() / "any-name.txt", harness_manifest("a"));
  auto registered = register_adapter(root(), source() / "any-name.txt", 7);
  ASSERT_TRUE(registered.has_value()) << debug(registered.error());
  EXPECT_EQ(registered->record.source_dir, text_of(source()));
  EXPECT_EQ(registered->record.registered_at_ms, 7u);

  write(source() / "manifest.toml", harness_manifest("b"));
  // A trailing slash on the folder is dropped from the stored source_dir.
  registered = register_adapter(root(), path_of(text_of(source()) + "/"), 7);
  ASSERT_TRUE(registered.has_value()) << debug(registered.error());
  EXPECT_EQ(registered->record.source_dir, text_of(source()));
}

// Re-registering overwrites the manifest and each copied file the source still has, and it resets
// active to true and the time to the new one.
TEST_F(Register, ReRegistrationWritesOverTheEarlierOne) {
  write(source() / "strings" / "same.txt", "old");
  write(source() / "strings" / "dropped.txt", "old");
  install(harness_manifest("a", "# first\n"));
  AdapterRecord record = read_record(root(), "a").value();
  record.active = false;
  ASSERT_TRUE(write_record(root(), record).has_value());

  std::filesystem::remove_all(source());
  write(source() / "strings" / "same.txt", "new");
  write(source() / "manifest.toml", harness_manifest("a", "# second\n"));
  ASSERT_TRUE(register_adapter(root(), source(), 2000).has_value());
  EXPECT_EQ(read(registry_manifest_path(root(), "a")), harness_manifest("a", "# second\n"));
  EXPECT_EQ(read(root() / "a" / "strings" / "same.txt"), "new");
  // A file the source no longer has stays in the registry copy, because the copy adds and
  // overwrites but does not prune.
  EXPECT_EQ(read(root() / "a" / "strings" / "dropped.txt"), "old");
  record = read_record(root(), "a").value();
  EXPECT_TRUE(record.active);
  EXPECT_EQ(record.registered_at_ms, 2000u);

  // Pointer mode over copy mode leaves the copied files where nothing reads them.
  write(source() / "manifest.toml",
        harness_manifest("a", "# third\n[update]\navenue = 'delegated'\ncommand = 'c'\n"));
  ASSERT_TRUE(register_adapter(root(), source(), 3000).has_value());
  // In pointer mode the registry's manifest copy stays at the second version, while loading reads
  // the third, which has the update section, from the source.
  EXPECT_EQ(read(registry_manifest_path(root(), "a")), harness_manifest("a", "# second\n"));
  EXPECT_EQ(read_record(root(), "a")->mode, RecordMode::pointer);
  EXPECT_TRUE(load_adapter(root(), "a")->manifest.update.has_value());
}

// Each failure found before writing leaves no root folder at all. The cases are a missing source,
// bytes that are not UTF-8, text that is not TOML, a validation error, a pointer out of the
// strings folder, and names that are not one plain folder name: a separator, a Windows device name
// and a drive.
TEST_F(Register, FailuresBeforeWritingLeaveNothing) {
  struct Case {
    const char* what;
    std::string manifest;  // none: no manifest at all
    std::string expected;  // the debug form, or its start
  };
  const Case cases[] = {
      {"no source", "", "Io(IoError { kind: NotFound"},
      {"not UTF-8", harness_manifest("a", "# \xC0\n"), "Io(IoError { kind: InvalidData"},
      {"not TOML", "[adapter", "Manifest(Parse("},
      {"invalid", harness_manifest("a", "[digest]\nextractor = ' '\nsource = 's'\n"),
       "Manifest(Validation(\"[digest] requires a non-empty `extractor` command\"))"},
      {"bad pointer", harness_manifest("a", "[strings]\nx = { file = '../x' }\n"),
       "BadStringPointer(\"pointer '../x" + refusal_tail + "\")"},
      {"name with a separator", harness_manifest("../a"),
       "Manifest(Validation(\"adapter '../a': name is not one plain folder name"},
      {"device name", harness_manifest("NUL"),
       "Manifest(Validation(\"adapter 'NUL': name is not one plain folder name"},
      {"drive name", harness_manifest("C:"),
       "Manifest(Validation(\"adapter 'C:': name is not one plain folder name"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(source());
    // An empty manifest string means no file is written, which gives the not-found case.
    if (!c.manifest.empty()) write(source() / "manifest.toml", c.manifest);
    auto registered = register_adapter(root(), source(), 1);
    ASSERT_FALSE(registered.has_value()) << c.what;
    // The expected text is a prefix of the debug form, since some messages carry more after it.
    EXPECT_TRUE(debug(registered.error()).starts_with(c.expected))
        << c.what << ": " << debug(registered.error());
    // Checked after every case, so no failure may create the root even partway.
    EXPECT_FALSE(std::filesystem::exists(root())) << c.what;
  }
}

// The blocks below fail the steps one at a time: the adapter folder, the manifest, the strings
// copy, then the record. Each earlier step stays done, and the record stays the last good one
// until its own write succeeds.
TEST_F(Register, FailuresAfterTheFolderKeepWhatWasWritten) {
  write(source() / "strings" / "s.txt", "s");
  write(source() / "manifest.toml", harness_manifest("a"));

  // The adapter folder cannot be made: a file stands at the root.
  write(root(), "");
  auto registered = register_adapter(root(), source(), 1);
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(std::holds_alternative<RegistryError::Io>(registered.error().value));
  std::filesystem::remove(root());

  // manifest.toml cannot be replaced: the earlier record stays.
  ASSERT_TRUE(register_adapter(root(), source(), 1).has_value());
  std::filesystem::remove(registry_manifest_path(root(), "a"));
  // A folder with an entry in it stands at the manifest's path, so the manifest cannot be written
  // there.
  std::filesystem::create_directories(registry_manifest_path(root(), "a") / "blocker");
  write(source() / "manifest.toml", harness_manifest("a", "# 2\n"));
  registered = register_adapter(root(), source(), 2);
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(std::holds_alternative<RegistryError::Io>(registered.error().value));
  EXPECT_EQ(read_record(root(), "a")->registered_at_ms, 1u);
  std::filesystem::remove_all(registry_manifest_path(root(), "a"));

  // The strings cannot be copied: the new manifest is in place, the record is the earlier one.
  std::filesystem::remove_all(root() / "a" / "strings");
  // A plain file named strings stands where the strings folder must be made.
  write(root() / "a" / "strings", "a file in the way");
  registered = register_adapter(root(), source(), 3);
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(std::holds_alternative<RegistryError::Io>(registered.error().value));
  EXPECT_EQ(read(registry_manifest_path(root(), "a")), harness_manifest("a", "# 2\n"));
  EXPECT_EQ(read_record(root(), "a")->registered_at_ms, 1u);
  std::filesystem::remove(root() / "a" / "strings");

  // The record cannot be replaced: everything else is.
  std::filesystem::remove(record_path(root(), "a"));
  // As with the manifest, a non-empty folder at the record's path makes the record write fail
  // after the manifest and strings are already in place.
  std::filesystem::create_directories(record_path(root(), "a") / "blocker");
  write(source() / "manifest.toml", harness_manifest("a", "# 4\n"));
  registered = register_adapter(root(), source(), 4);
  ASSERT_FALSE(registered.has_value());
  EXPECT_TRUE(std::holds_alternative<RegistryError::Io>(registered.error().value));
  EXPECT_EQ(read(registry_manifest_path(root(), "a")), harness_manifest("a", "# 4\n"));
  EXPECT_EQ(read(root() / "a" / "strings" / "s.txt"), "s");
}

// A link inside strings is followed: the copy holds the target's bytes as a plain file, not a
// link. The test skips where links cannot be made.
TEST_F(Register, LinksInTheStringsFolderAreCopiedAsFiles) {
  write(source() / "elsewhere.txt", "target");
  std::filesystem::create_directories(source() / "strings");
  std::error_code ec;
  std::filesystem::create_symlink(source() / "elsewhere.txt", source() / "strings" / "link.txt",
                                  ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  install(harness_manifest("a"));
  const auto copied = root() / "a" / "strings" / "link.txt";
  EXPECT_FALSE(std::filesystem::is_symlink(copied));
  EXPECT_EQ(read(copied), "target");
}

// An entry that is neither a regular file nor a folder, directly or through a link, is refused as
// invalid_input with the entry's path in the message, and no record is written.
TEST_F(Register, WhatIsNotARegularFileIsRefusedByName) {
  const auto strings = source() / "strings";
  std::filesystem::create_directories(strings);
  // The FIFO at the source root is both the target of the link case and the probe for whether
  // FIFOs can be made on this platform.
  if (!kav::testing::make_fifo(source() / "fifo"))
    GTEST_SKIP() << "FIFOs are POSIX only: a Windows pipe is never an entry of a folder";
  write(source() / "manifest.toml", harness_manifest("a"));
  const auto entry = strings / "sub" / "entry";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a FIFO", [&] { ASSERT_TRUE(kav::testing::make_fifo(entry)); }},
      {"a link to a FIFO", [&] { std::filesystem::create_symlink(source() / "fifo", entry); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", entry); }},
      {"a socket", [&] { ASSERT_TRUE(kav::testing::make_socket_file(entry)); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(strings / "sub");
    std::filesystem::create_directories(strings / "sub");
    make();
    std::optional<std::expected<LoadedAdapter, RegistryError>> registered;
    // Opening or reading a FIFO or /dev/zero may block or never end. ends_within checks that
    // registration finishes within 20 seconds, and it is given the FIFO paths.
    EXPECT_TRUE(
        kav::testing::ends_within(std::chrono::seconds(20), {source() / "fifo", entry},
                                  [&] { registered = register_adapter(root(), source(), 1); }));
    ASSERT_FALSE(registered->has_value());
    const auto* io = std::get_if<RegistryError::Io>(&registered->error().value);
    ASSERT_NE(io, nullptr) << debug(registered->error());
    EXPECT_EQ(io->error.kind, IoErrorKind::invalid_input);
    EXPECT_NE(io->error.message.find(text_of(entry)), std::string::npos) << io->error.message;
    EXPECT_FALSE(std::filesystem::exists(record_path(root(), "a")));
  }
}

// Another user's package must not give the registering user a setuid program, nor a file that
// anyone may change.
TEST_F(Register, CopiesTakeContentOnlyAndTheFoldersAreTheUsers) {
  // Copied files drop setuid, setgid, the sticky bit and all group and other bits, and become
  // owner read and write. The executable tool keeps owner execute as well, and even a file that
  // was owner read-only gains owner write.
  if constexpr (platform::on_windows) GTEST_SKIP() << "POSIX modes";
  using std::filesystem::perms;
  write(source() / "strings" / "tool", "#!/bin/sh\n");
  write(source() / "strings" / "sub" / "shared.txt", "text");
  write(source() / "strings" / "sub" / "sticky.txt", "text");
  std::filesystem::permissions(source() / "strings" / "tool",
                               perms::set_uid | perms::set_gid | perms::all);
  std::filesystem::permissions(source() / "strings" / "sub" / "shared.txt",
                               perms::owner_read | perms::group_write | perms::others_write);
  std::filesystem::permissions(
      source() / "strings" / "sub" / "sticky.txt",
      perms::sticky_bit | perms::owner_read | perms::owner_write | perms::others_read);
  std::filesystem::permissions(source() / "strings" / "sub", perms::all);
  install(harness_manifest("a"));
  auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions();
  };
  // The tool had every bit set, including setuid and setgid, and keeps only owner read, write and
  // execute.
  EXPECT_EQ(mode(root() / "a" / "strings" / "tool"), perms::owner_all);
  EXPECT_EQ(mode(root() / "a" / "strings" / "sub" / "shared.txt"),
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode(root() / "a" / "strings" / "sub" / "sticky.txt"),
            perms::owner_read | perms::owner_write);
  for (const auto& folder :
       {root(), root() / "a", root() / "a" / "strings", root() / "a" / "strings" / "sub"}) {
    EXPECT_EQ(mode(folder), perms::owner_all) << folder;
  }

  // An adapter folder made before is made the user's too.
  std::filesystem::permissions(root() / "a", perms::all);
  install(harness_manifest("a"));
  EXPECT_EQ(mode(root() / "a"), perms::owner_all);
}

// A link planted in place of a folder the registry makes private lends neither the mode nor the
// files to what it leads to.
TEST_F(Register, ALinkInPlaceOfItsFoldersIsRefused) {
  // A directory link placed where the adapter folder or its strings folder belongs makes
  // registration fail with already_exists. The link's target keeps its open mode and stays empty.
  if constexpr (platform::on_windows)
    GTEST_SKIP() << "POSIX modes: a Windows folder takes its parent's access list, nothing is set";
  using std::filesystem::perms;
  write(source() / "strings" / "s.txt", "s");
  write(source() / "manifest.toml", harness_manifest("a"));
  const auto outside = source("outside");
  for (const auto& planted : {root() / "a", root() / "a" / "strings"}) {
    SCOPED_TRACE(planted);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(planted.parent_path());
    std::filesystem::create_directories(outside);
    std::filesystem::permissions(outside, perms::all);
    std::error_code ec;
    // The link replaces each folder in turn, after the root is cleared and its parent made, so
    // only that one spot is planted.
    std::filesystem::create_directory_symlink(outside, planted, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const auto registered = register_adapter(root(), source(), 1);
    EXPECT_EQ(std::filesystem::status(outside).permissions(), perms::all);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    ASSERT_FALSE(registered.has_value());
    const auto* io = std::get_if<RegistryError::Io>(&registered.error().value);
    ASSERT_NE(io, nullptr) << debug(registered.error());
    // The message names the planted path and says it is a link, not a folder.
    EXPECT_EQ(io->error.kind, IoErrorKind::already_exists);
    EXPECT_EQ(io->error.message, "cannot create '" + text_of(planted) + "': a link, not a folder");
  }
}

// The sparse file is one byte over max_strings_bytes. Registration must refuse it with
// invalid_data within ten seconds and leave no copy of it in the registry.
TEST_F(Register, AStringsTreeOverItsLimitIsRefused) {
  // A sparse file costs no disk; the copy must not write it out.
  write(source() / "strings" / "small.txt", "s");
  write(source() / "strings" / "big", "");
  std::filesystem::resize_file(source() / "strings" / "big", max_strings_bytes + 1);
  write(source() / "manifest.toml", harness_manifest("a"));
  const auto start = std::chrono::steady_clock::now();
  auto registered = register_adapter(root(), source(), 1);
  ASSERT_FALSE(registered.has_value());
  const auto* io = std::get_if<RegistryError::Io>(&registered.error().value);
  ASSERT_NE(io, nullptr) << debug(registered.error());
  EXPECT_EQ(io->error.kind, IoErrorKind::invalid_data);
  EXPECT_TRUE(
      io->error.message.starts_with("the strings copied would hold more than 268435456 bytes"))
      << io->error.message;
  // The time bound shows the refusal comes before the big file is written out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(root() / "a" / "strings" / "big"));

  // The limit is on the whole tree, whatever the files say of their size.
  const auto to = root() / "copy";
  // Sizes add up across the whole tree: "ab" and "cde" make 2 + 3 = 5 bytes, which pass a limit of
  // 5 and fail a limit of 4.
  for (const auto& [limit, ok] :
       std::vector<std::pair<std::uint64_t, bool>>{{5, true}, {4, false}}) {
    std::filesystem::remove_all(source() / "strings");
    write(source() / "strings" / "a", "ab");
    write(source() / "strings" / "sub" / "b", "cde");
    // The same destination is reused for both limits, and the second round must still fail on the
    // total.
    EXPECT_EQ(copy_dir_recursive(source() / "strings", to, limit).has_value(), ok) << limit;
  }
  // A /proc file says it is empty and then gives more: counted as read.
  if (!platform::on_windows && std::filesystem::exists("/proc/self/status")) {
    std::filesystem::create_symlink("/proc/self/status", source() / "strings" / "status");
    EXPECT_FALSE(copy_dir_recursive(source() / "strings", to, 100));
  }
}

// Accepted pointers are relative paths that stay inside the folder, including ./, empty segments
// and a folder name.
TEST_F(Register, PointerTable) {
  write(source() / "strings" / "a.txt", "a");
  write(source() / "strings" / "sub" / "a.txt", "a");
  const auto strings = source() / "strings";
  for (std::string_view accepted :
       {"a.txt", "./a.txt", "sub/a.txt", "sub", "sub/./a.txt", "sub//a.txt"}) {
    EXPECT_TRUE(
        check_string_pointers(table_of("x = { file = '" + std::string(accepted) + "' }"), strings)
            .has_value())
        << accepted;
  }
  // A backslash separates as well; whether the file is found is the platform's business.
  EXPECT_EQ(resolve_string_pointer(strings, "sub\\a.txt").value(), strings / "sub\\a.txt");
  // Refused pointers are the empty pointer, any .. part even when the result would stay inside,
  // roots, drive prefixes with or without a root, and UNC and device paths, using either
  // separator. Each message is the pointer followed by refusal_tail.
  for (std::string_view refused :
       {"", "../a.txt", "sub/../a.txt", "sub/..", "..", "/a.txt", "\\a.txt", "C:a.txt", "C:/a.txt",
        "c:\\a.txt", "C:", "\\\\server\\share\\a.txt", "//server/share/a.txt", "\\\\?\\C:\\a.txt",
        "\\\\.\\COM1", "sub\\..\\..\\a.txt"}) {
    auto resolved = resolve_string_pointer(strings, refused);
    ASSERT_FALSE(resolved.has_value()) << refused;
    EXPECT_EQ(resolved.error(), "pointer '" + std::string(refused) + refusal_tail);
  }
  // The pointer is joined as written.
  EXPECT_EQ(resolve_string_pointer(strings, "./sub/x.txt").value(), strings / "./sub/x.txt");
  // Checking also requires the target to exist, and the message gives the joined path as written,
  // ./ included.
  auto missing = check_string_pointers(table_of("x = { file = './sub/x.txt' }"), strings);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (RegistryError{RegistryError::BadStringPointer{
                                 "pointer './sub/x.txt' names a file that does not exist at " +
                                 text_of(strings / "./sub/x.txt")}}));
}

// Both separators split the pointer. A drive letter with a colon or a doubled-backslash server and
// share becomes a prefix, a leading separator becomes a root, and "1:a" stays one normal name.
TEST(PointerComponents, SplitOnBothSeparators) {
  using K = PathComponent::Kind;
  struct Case {
    std::string_view pointer;
    std::vector<PathComponent> components;
  };
  const Case cases[] = {
      {"a/./b\\..", {{K::normal, "a"}, {K::current, "."}, {K::normal, "b"}, {K::parent, ".."}}},
      {"C:a", {{K::prefix, "C:"}, {K::normal, "a"}}},
      {"C:/a", {{K::prefix, "C:"}, {K::root, "/"}, {K::normal, "a"}}},
      {"\\a", {{K::root, "\\"}, {K::normal, "a"}}},
      {"\\\\srv\\share\\a", {{K::prefix, "\\\\srv\\share"}, {K::root, "\\"}, {K::normal, "a"}}},
      {"1:a", {{K::normal, "1:a"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pointer_components(c.pointer), c.components) << c.pointer;
}

// Pointers are checked in a fixed order and only the first failure is reported. Keys go in byte
// order, so upper case comes first, and the walk is depth first. The manifest's own [strings]
// comes before the profiles, which go in byte order. Only a table whose sole key is file, holding
// a string, counts as a pointer: other tables are walked into, and plain text, arrays and profiles
// without a strings table are ignored.
TEST_F(Register, PointerWalkOrder) {
  // These files exist so that the pointers meant to pass find their targets.
  for (const char* name : {"ok.txt", "dir/ok.txt"}) write(source() / "strings" / name, "");
  struct Case {
    const char* what;
    std::string rest;
    std::optional<std::string> first_failure;  // the pointer reported; none: registration passes
  };
  const Case cases[] = {
      {"upper case sorts first", "[strings]\nb = { file = '../b' }\nB = { file = '../B' }\n",
       "../B"},
      {"depth first by key",
       "[strings]\na.z = { file = '../az' }\nb = { file = '../b' }\na.y.x = { file = '../ayx' }\n",
       "../ayx"},
      {"the manifest's own strings before profiles",
       "[strings]\nz = { file = '../own' }\n[profiles.a.strings]\na = { file = '../profile' }\n",
       "../own"},
      {"profiles in byte order",
       "[profiles.b.strings]\nx = { file = '../b' }\n[profiles.B.strings]\nx = { file = '../B' }\n",
       "../B"},
      {"a table with another key is walked, not checked",
       "[strings]\nx = { file = '../x', lang = 'en' }\n", std::nullopt},
      {"its entries are walked", "[strings]\nx = { file = 'ok.txt', y = { file = '../y' } }\n",
       "../y"},
      {"plain text and arrays are never checked",
       "[strings]\nx = '../x'\ny = [{ file = '../y' }]\nz = { file = 1 }\n", std::nullopt},
      {"profiles without a strings table are skipped",
       "[profiles]\nn = 1\ns.strings = 'text'\nt.adapter.version = '2'\n", std::nullopt},
      {"folders and nested files exist",
       "[strings]\nd = { file = 'dir' }\nf = { file = 'dir/ok.txt' }\n", std::nullopt},
      {"the first failure stands", "[strings]\na = { file = '' }\nb = { file = 'missing.txt' }\n",
       ""},
  };
  for (const Case& c : cases) {
    write(source() / "manifest.toml", harness_manifest("w", c.rest));
    auto registered = register_adapter(root(), source(), 1);
    if (!c.first_failure) {
      EXPECT_TRUE(registered.has_value()) << c.what << ": " << debug(registered.error());
      continue;
    }
    ASSERT_FALSE(registered.has_value()) << c.what;
    // In the last case the empty pointer fails first, so missing.txt, which would fail with a
    // different message, is never reached.
    EXPECT_EQ(registered.error(), (RegistryError{RegistryError::BadStringPointer{
                                      "pointer '" + *c.first_failure + refusal_tail}}))
        << c.what;
  }
}

}  // namespace
}  // namespace kav::registry
