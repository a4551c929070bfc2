/*
 * Tests how the kav home folder is resolved from KAV_HOME, LOCALAPPDATA and USERPROFILE, and how
 * session names map to folders under its owlery subfolder. A name ending in "-psyche", or in "-w"
 * followed by ASCII digits, is nested: it lives in a "nested" folder under its parent, which is
 * the text before that suffix. Any other name is top level. Each test sets variables through
 * EnvGuard, which restores the old values afterwards. The checked_ functions return nullopt when a
 * name or parent could leave the owlery.
 */
#include "store/home.hpp"

#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "env_guard.hpp"
#include "platform/os_text.hpp"

namespace kav::store {
namespace {

using std::filesystem::path;
using Env = std::optional<std::string>;

constexpr const char* not_unicode = "\xED\xA0\x80";  // a lone surrogate on every platform

// Converts UTF-8 text through platform::path_from_utf8, so non-ASCII cases build the same path
// whether paths are narrow or wide.
path p(std::string_view text) { return platform::path_from_utf8(text); }

// A folder relative to the base, written with "/" as in the examples.
path folder(const path& base, std::string_view relative) {
  // Appends each '/'-separated piece as its own component. For example, "a/b" appends "a", moves
  // start to 2, then appends "b" and stops at start 4. The loop test start <= size lets the last
  // piece be appended.
  path out = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto end = std::min(relative.find('/', start), relative.size());
    out /= p(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(SessionFolders, NamesAndTheirFolders) {
  struct Case {
    std::string_view name;
    NestKind kind;
    std::string_view folder;
  };
  // Only an exact lowercase suffix on a non-empty prefix nests a name. "-w7" stays top level,
  // "alpha-w3x" and "alpha-W3" are not workers, and in "a-w-w1" only the last suffix counts,
  // giving the parent "a-w".
  const Case cases[] = {
      {"alpha", NestKind::top, "alpha"},
      {"alpha-psyche", NestKind::psyche, "alpha/nested/alpha-psyche"},
      {"alpha-w3", NestKind::worker, "alpha/nested/alpha-w3"},
      {"alpha-w12", NestKind::worker, "alpha/nested/alpha-w12"},
      {"alpha-psyche-w2", NestKind::worker, "alpha-psyche/nested/alpha-psyche-w2"},
      {"alpha-w3-psyche", NestKind::psyche, "alpha-w3/nested/alpha-w3-psyche"},
      {"a-w-w1", NestKind::worker, "a-w/nested/a-w-w1"},
      {"a-w1-w", NestKind::top, "a-w1-w"},
      {"alpha-w", NestKind::top, "alpha-w"},
      {"alpha-w3x", NestKind::top, "alpha-w3x"},
      {"alpha-W3", NestKind::top, "alpha-W3"},
      {"-w7", NestKind::top, "-w7"},
      {"-psyche", NestKind::top, "-psyche"},
      {"x-psyche", NestKind::psyche, "x/nested/x-psyche"},
      {"x-w\xD9\xA3", NestKind::top, "x-w\xD9\xA3"},  // an Arabic-Indic digit is no digit here
      {"alpha-PSYCHE", NestKind::top, "alpha-PSYCHE"},
  };
  testing::EnvGuard env;
  env.set("KAV_HOME", "/srv/kav");
  const path owlery = p("/srv/kav") / "owlery";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(nest_kind(c.name), c.kind);
    // Every helper must agree for each name: is_worker_name only for workers, a parent only for
    // nested kinds, and the same relative layout under the owlery and under any base given to
    // perch_path.
    EXPECT_EQ(is_worker_name(c.name), c.kind == NestKind::worker);
    EXPECT_EQ(is_nested(c.kind), c.kind != NestKind::top);
    EXPECT_EQ(derived_parent(c.name, c.kind).has_value(), c.kind != NestKind::top);
    EXPECT_EQ(session_dir(c.name), folder(owlery, c.folder));
    EXPECT_EQ(perch_path(p("base"), c.name), folder(p("base"), c.folder));
  }
}

// join_path must give exactly the native text that path::operator/= builds one part at a time.
// This includes what this platform does with empty parts, absolute parts, drive forms and server
// prefixes.
TEST(SessionFolders, JoinPathGivesTheTextOfJoiningOneAtATime) {
  const std::vector<std::string_view> bases = {
      "/srv/kav", "/srv/kav/", "rel", "", "/", "C:", "C:\\x", "C:\\", "\\\\server", "x/.."};
  const std::vector<std::vector<std::string_view>> part_lists = {
      {"a"},     {"owlery", "s"}, {""},    {"a", ""}, {"", "a"}, {"caf\u00e9"},
      {"a/b"},   {"a\\b"},        {"C:x"}, {"/abs"},  {".."},    {"p", "nested", "p-w1"},
      {"a b.c"}, {"\\\\s\\x"},
  };
  for (const auto base : bases) {
    for (const auto& parts : part_lists) {
      path expected = p(base);
      for (const auto part : parts) expected /= p(part);
      path joined;
      // join_path takes a braced list, so the list is spelled out by size. The longest part list
      // has 3 entries, which the default case handles.
      switch (parts.size()) {
        case 1:
          joined = join_path(p(base), {parts[0]});
          break;
        case 2:
          joined = join_path(p(base), {parts[0], parts[1]});
          break;
        default:
          joined = join_path(p(base), {parts[0], parts[1], parts[2]});
          break;
      }
      // native() is compared because path equality goes element by element and would accept
      // differences such as a doubled separator.
      EXPECT_EQ(joined.native(), expected.native()) << base << " + " << parts[0];
    }
  }
}

// Session paths are made as one text where the home allows it: the same text as joining each part
// to kav_home() in turn.
TEST(SessionFolders, PathsAsTextAgreeWithJoiningEachPart) {
  struct Case {
    Env kav_home, local_app_data;
  };
  // Covers KAV_HOME in several shapes, unset KAV_HOME falling back to LOCALAPPDATA, and an empty
  // or non-Unicode KAV_HOME that also falls back.
  const Case cases[] = {
      {"/srv/kav", std::nullopt}, {"/srv/kav/", std::nullopt},  {"rel", std::nullopt},
      {"/", std::nullopt},        {"C:", std::nullopt},         {"C:\\x", std::nullopt},
      {"C:\\", std::nullopt},     {"\\\\server", std::nullopt}, {"//server", std::nullopt},
      {"x/..", std::nullopt},     {"caf\u00e9", std::nullopt},  {"a:", std::nullopt},
      {std::nullopt, "/local"},   {std::nullopt, "/local/"},    {std::nullopt, "C:"},
      {"", "\\\\server"},         {not_unicode, "C:\\Users"},
  };
  struct Name {
    std::string_view name, relative;
  };
  const Name names[] = {{"alpha", "alpha"},
                        {"alpha-psyche", "alpha/nested/alpha-psyche"},
                        {"a-w-w1", "a-w/nested/a-w-w1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kav_home.value_or("(unset)") + " / " + c.local_app_data.value_or("(unset)"));
    testing::EnvGuard env;
    env.set("KAV_HOME", c.kav_home);
    env.set("LOCALAPPDATA", c.local_app_data);
    env.set("USERPROFILE", "/profile");
    for (const auto& n : names) {
      // The expected path is built from kav_home() itself, so this test checks that building a
      // path as one text agrees with joining parts, not how the home is chosen.
      const path expected = folder(kav_home() / "owlery", n.relative);
      EXPECT_EQ(session_dir(n.name).native(), expected.native()) << n.name;
      EXPECT_EQ(checked_session_dir(n.name).value_or(path()).native(), expected.native());
      for (const std::string_view file : {"info.json", "caf\u00e9.log", "a/b"}) {
        const auto made = checked_session_file(n.name, file);
        EXPECT_EQ(made.value_or(path()).native(), (expected / p(file)).native()) << file;
      }
    }
  }
  // "..-psyche" implies the parent "..", and "CON" is a device name, so both are refused on every
  // platform, not only Windows.
  EXPECT_EQ(checked_session_file("..-psyche", "info.json"), std::nullopt);
  EXPECT_EQ(checked_session_file("CON", "info.json"), std::nullopt);
}

// Covers a doubled separator and drive forms. Both the native text and path equality must match
// replace_filename.
TEST(SessionFolders, ReplaceFileNameAgreesWithReplaceFilename) {
  const std::string_view files[] = {"/a/b/info.json", "info.json",   "a//b", "C:x",
                                    "C:\\d\\f",       "/a/caf\u00e9"};
  const std::string_view names[] = {"digest.log", "caf\u00e9.log", "x.y"};
  for (const auto file : files) {
    for (const auto name : names) {
      path expected = p(file);
      expected.replace_filename(p(name));
      path replaced = p(file);
      replace_file_name(replaced, name);
      EXPECT_EQ(replaced.native(), expected.native()) << file << " " << name;
      EXPECT_EQ(replaced, expected);
    }
  }
}

TEST(SessionFolders, ExplicitParent) {
  const path base = p("b");
  // An explicit parent replaces the derived one for a nested name. A top-level name ignores it.
  EXPECT_EQ(perch_path(base, "alpha-w3", "other"), folder(base, "other/nested/alpha-w3"));
  EXPECT_EQ(perch_path(base, "alpha", "other"), folder(base, "alpha"));
  // The parent's own nesting is not applied.
  EXPECT_EQ(perch_path(base, "x-psyche", "p-w1"), folder(base, "p-w1/nested/x-psyche"));
}

// A parent comes back only when the given kind matches the name's suffix. Stripping never happens
// for a kind the suffix does not support.
TEST(SessionFolders, DerivedParentForAMismatchedKind) {
  EXPECT_EQ(derived_parent("alpha", NestKind::psyche), std::nullopt);
  EXPECT_EQ(derived_parent("alpha-psyche", NestKind::worker), std::nullopt);
  EXPECT_EQ(derived_parent("alpha-w3", NestKind::top), std::nullopt);
  EXPECT_EQ(derived_parent("alpha-w3", NestKind::worker), "alpha");
  EXPECT_EQ(derived_parent("alpha-psyche", NestKind::psyche), "alpha");
}

// A plain name is one component that Windows would also store unchanged as a folder. Names that
// only resemble devices, such as CONSOLE, COM10, LPT, NULL.txt and xcon, are accepted.
TEST(SessionFolders, PlainFolderNames) {
  using namespace std::string_view_literals;
  for (std::string_view good :
       {"alpha"sv, "a.b"sv, "caf\xC3\xA9"sv, "a b"sv, "-w7"sv, ".toml"sv, "x..toml"sv, "a b.toml"sv,
        "CONSOLE"sv, "COM10"sv, "LPT"sv, "NULL.txt"sv, "xcon"sv, "COM\xC2\xB4"sv, " lead"sv}) {
    EXPECT_TRUE(is_plain_folder_name(good)) << good;
  }
  // Device names are refused in any case, with any extension, and even with a blank before the
  // extension, as in "CON .txt".
  const std::string_view bad[] = {
      // empty, the folder itself or its parent
      ""sv, "."sv, ".."sv,
      // separators, drives and streams
      "a/b"sv, "a\\b"sv, "C:"sv, "..\\x"sv, "/abs"sv, "a:b"sv, "file.txt:stream"sv,
      // NUL and control characters
      "a\0b"sv, "tab\there"sv, "new\nline"sv, "\x1F"sv, "del\x7F"sv,
      // Windows drops a trailing dot or blank
      "..."sv, "name."sv, "name "sv, "b:c.toml."sv,
      // devices, any case, with or without an extension
      "CON"sv, "con"sv, "Nul"sv, "nul.txt"sv, "aux.tar.gz"sv, "PRN"sv, "COM1"sv, "com9.log"sv,
      "LPT3"sv, "lpt0"sv, "COM\xC2\xB9"sv, "lpt\xC2\xB3.txt"sv, "CON .txt"sv, "conin$"sv,
      "CONOUT$.x"sv, "con.toml"sv};
  for (std::string_view name : bad) {
    // PrintToString escapes the NUL and control characters, so the failure message shows which
    // name was accepted.
    EXPECT_FALSE(is_plain_folder_name(name)) << ::testing::PrintToString(std::string(name));
  }
}

TEST(SessionFolders, CheckedNamesStayInsideTheOwlery) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> parent;
    std::optional<std::string_view> folder;  // none: refused
  };
  // The name, the parent it implies and any explicit parent are each checked. An explicit parent
  // matters only for nested names, so "alpha" with ".." is still accepted.
  const Case cases[] = {
      {"alpha", std::nullopt, "alpha"},
      {"alpha-psyche", std::nullopt, "alpha/nested/alpha-psyche"},
      {"a-w-w1", std::nullopt, "a-w/nested/a-w-w1"},
      {"x-psyche", "p-w1", "p-w1/nested/x-psyche"},
      // An explicit parent of a top-level name is not used, so it does not matter.
      {"alpha", "..", "alpha"},
      // The name itself.
      {"..", std::nullopt, std::nullopt},
      {"a/b-psyche", std::nullopt, std::nullopt},
      {std::string_view("..\0x", 4), std::nullopt, std::nullopt},
      {"CON", std::nullopt, std::nullopt},
      {"alpha.", std::nullopt, std::nullopt},
      // The parent the name implies.
      {"..-psyche", std::nullopt, std::nullopt},
      {".-w1", std::nullopt, std::nullopt},
      {"a\\..-psyche", std::nullopt, std::nullopt},
      {"CON-psyche", std::nullopt, std::nullopt},
      {"nul.txt-w2", std::nullopt, std::nullopt},
      {"x. -psyche", std::nullopt, std::nullopt},
      {"x\t-w3", std::nullopt, std::nullopt},
      // The explicit parent.
      {"x-psyche", "..", std::nullopt},
      {"x-psyche", "", std::nullopt},
      {"x-w1", "a/b", std::nullopt},
      {"x-w1", "C:", std::nullopt},
      {"x-w1", "COM1", std::nullopt},
      {"x-w1", std::string_view("a\0b", 3), std::nullopt},
  };
  testing::EnvGuard env;
  env.set("KAV_HOME", "/srv/kav");
  const path owlery = p("/srv/kav") / "owlery";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.parent.value_or("(none)")));
    const auto dir = checked_session_dir(c.name, c.parent);
    if (c.folder) {
      EXPECT_EQ(dir, folder(owlery, *c.folder));
    } else {
      EXPECT_EQ(dir, std::nullopt);
    }
  }
}

TEST(Home, Resolution) {
  struct Case {
    const char* what;
    Env kav_home, local_app_data, user_profile;
    path expected;
  };
  // The order is: a non-empty, Unicode KAV_HOME used as it is; then LOCALAPPDATA plus "kav-core";
  // then USERPROFILE plus AppData/Local/kav-core. An empty USERPROFILE leaves a relative path.
  const Case cases[] = {
      {"KAV_HOME wins", "/k/home", "/local", "/profile", p("/k/home")},
      {"relative KAV_HOME stays relative", "rel/home", "/local", std::nullopt, p("rel/home")},
      {"empty KAV_HOME", "", "/local", std::nullopt, p("/local") / "kav-core"},
      {"KAV_HOME not unicode", not_unicode, "/local", std::nullopt, p("/local") / "kav-core"},
      {"KAV_HOME unset", std::nullopt, "/local", "/profile", p("/local") / "kav-core"},
      {"LOCALAPPDATA empty", std::nullopt, "", "C:\\Users\\u",
       p("C:\\Users\\u") / "AppData" / "Local" / "kav-core"},
      {"LOCALAPPDATA not unicode", std::nullopt, not_unicode, "/profile",
       p("/profile") / "AppData" / "Local" / "kav-core"},
      {"USERPROFILE empty", std::nullopt, std::nullopt, "", p("AppData") / "Local" / "kav-core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EnvGuard env;
    env.set("KAV_HOME", c.kav_home);
    env.set("LOCALAPPDATA", c.local_app_data);
    env.set("USERPROFILE", c.user_profile);
    EXPECT_EQ(kav_home(), c.expected);
    // owlery_dir and adapters_dir are always the resolved home plus one fixed folder.
    EXPECT_EQ(owlery_dir(), c.expected / "owlery");
    EXPECT_EQ(adapters_dir(), c.expected / "adapters");
  }
}

// Nothing is cached: changing KAV_HOME between calls changes the next result.
TEST(Home, FollowsTheEnvironmentAtEveryCall) {
  testing::EnvGuard env;
  env.set("KAV_HOME", "/first");
  EXPECT_EQ(session_dir("s"), p("/first") / "owlery" / "s");
  env.set("KAV_HOME", "/second");
  EXPECT_EQ(session_dir("s"), p("/second") / "owlery" / "s");
}

// Returns "(no stop)" when kav_home does not throw, so a missing ThreadStop shows up as a message
// mismatch.
std::string stop_message() {
  try {
    (void)kav_home();
  } catch (const ThreadStop& stop) {
    return stop.message;
  }
  return "(no stop)";
}

// With KAV_HOME unset, LOCALAPPDATA empty and USERPROFILE unset, no default exists. kav_home,
// default_home and session_dir all throw ThreadStop, and the message ends with NotPresent.
TEST(Home, StopsWhenNoDefaultCanBeFound) {
  testing::EnvGuard env;
  env.set("KAV_HOME", std::nullopt);
  env.set("LOCALAPPDATA", "");
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(stop_message(), "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent");
  EXPECT_THROW((void)default_home(), ThreadStop);
  EXPECT_THROW((void)session_dir("s"), ThreadStop);

  // A non-Unicode USERPROFILE is reported as NotUnicode, with the text starting with "u" in
  // quotes. Only that prefix is checked.
  env.set("USERPROFILE", std::string("u") + not_unicode);
  const auto message = stop_message();
  EXPECT_TRUE(
      message.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: "
                          "NotUnicode(\"u\\"))
      << message;

  // A KAV_HOME spares the caller; default_home alone still stops.
  env.set("KAV_HOME", "/k");
  // kav_home uses KAV_HOME before any default, so a missing profile does not stop it. default_home
  // ignores KAV_HOME and still throws.
  EXPECT_EQ(adapters_dir(), p("/k") / "adapters");
  EXPECT_THROW((void)default_home(), ThreadStop);
}

}  // namespace
}  // namespace kav::store
