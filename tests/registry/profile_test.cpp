/*
 * Tests how a profile overlay, given as a TOML node, is laid over a parsed adapter manifest to
 * give a child manifest. The expected pipeline writes the parent to TOML, merges the overlay in
 * with merge_toml, reads the result back, clears profiles, validates it, and checks the shell
 * consent floors (require_approval and over_cap) against the parent. Those floors may only
 * tighten. Small helpers parse fixture text and reduce each result to one comparable string, so
 * every case table pairs an overlay with "(applied)" or an exact message. One test rebuilds the
 * whole pipeline by hand and asserts that apply_profile_overlay gives the same value or error for
 * many overlays.
 */
#include "registry/profile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "registry_fixture.hpp"

namespace kav::registry {
namespace {

using manifest::Manifest;
using manifest::ManifestError;

// Records a failure together with the parse error instead of aborting the test, and falls back to
// a default Manifest so the remaining checks still run and report.
Manifest parsed(const std::string& text) {
  auto m = manifest::parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << text << (m ? "" : m.error().to_string());
  return m.value_or(Manifest{});
}

// Overlays are written as TOML text, and this helper assumes the text parses, so every overlay in
// these tables must be valid TOML even when it is meant to be an invalid manifest.
toml::table table_of(const std::string& text) { return toml_schema::parse(text, "t").value(); }

// Gives "(applied)" on success, the bare message for a validation error and the full to_string
// form for any other error kind. A single expected string per case can then cover both outcomes.
std::string validation_text(const std::expected<Manifest, ManifestError>& child) {
  if (child) return "(applied)";
  const auto* v = std::get_if<ManifestError::Validation>(&child.error().value);
  return v ? v->message : child.error().to_string();
}

// Builds the exact floor message with the enum values capitalised. For example,
// loosens("over_cap", "Approve", "Reject") names the setting, the child's value, then the
// parent's.
std::string loosens(const char* setting, const char* child, const char* parent) {
  return std::string("profile loosens a consent floor: ") + setting + " " + child +
         " is laxer than parent " + parent + " (tighten-only)";
}

TEST(ConsentFloors, TightenOnly) {
  struct Case {
    const char* what;
    std::string parent_shell;
    std::string overlay;
    std::string result;  // "(applied)" or the validation message
  };
  // The over_cap case sets nothing in the parent, yet the message names Reject as the parent's
  // value, so an unset over_cap counts as reject. When both floors loosen, only require_approval
  // is reported. A capability's own require_approval is no floor, but the child must still pass
  // validation: dropping it to none under a class_key fails with the class_key message.
  const Case cases[] = {
      {"approval lowered", "require_approval = 'always'\n", "shell.require_approval = 'none'",
       loosens("require_approval", "None", "Always")},
      {"over_cap raised from its default", "", "shell.over_cap = 'approve'",
       loosens("over_cap", "Approve", "Reject")},
      {"both loosened: approval reported", "require_approval = 'remembered'\n",
       "shell = { require_approval = 'none', over_cap = 'approve' }",
       loosens("require_approval", "None", "Remembered")},
      {"approval raised", "", "shell.require_approval = 'remembered'", "(applied)"},
      {"both kept", "require_approval = 'always'\nover_cap = 'approve'\n", "shell.spawn = 'other'",
       "(applied)"},
      {"over_cap tightened", "over_cap = 'approve'\n", "shell.over_cap = 'reject'", "(applied)"},
      {"a capability's approval is no floor",
       "[shell.capabilities.c]\nrequire_approval = 'always'\n",
       "shell.capabilities.c.require_approval = 'none'", "(applied)"},
      {"the child still validates",
       "[shell.capabilities.c]\nrequire_approval = 'always'\nclass_key = 'k'\n",
       "shell.capabilities.c.require_approval = 'none'",
       "[shell.capabilities.c]: `class_key` needs a gated `require_approval` (remembered|always) "
       "\u2014 a class key only scopes a grant"},
  };
  // Each case builds a fresh shell parent whose [shell] section starts with the case's
  // parent_shell text.
  for (const Case& c : cases) {
    const Manifest parent = parsed(shell_manifest("s", c.parent_shell));
    EXPECT_EQ(validation_text(apply_profile_overlay(parent, table_of(c.overlay))), c.result)
        << c.what;
  }
}

// The ranks run from laxest to strictest, matching the TightenOnly cases, which accept a move up
// this order and refuse a move down.
TEST(ConsentFloors, Ranks) {
  using manifest::OverCap;
  using manifest::ShellApproval;
  EXPECT_LT(approval_rank(ShellApproval::none), approval_rank(ShellApproval::remembered));
  EXPECT_LT(approval_rank(ShellApproval::remembered), approval_rank(ShellApproval::always));
  EXPECT_LT(over_cap_rank(OverCap::approve), over_cap_rank(OverCap::reject));
  // Nothing to compare without a shell on both sides.
  EXPECT_TRUE(check_consent_floors(parsed(harness_manifest("h")), Manifest{}).has_value());
}

// The merge works key by key. An array such as hints is replaced whole, a sub-table such as digest
// keeps the keys the overlay does not name, and keys the manifest does not know vanish on
// read-back.
TEST(ProfileOverlay, MergesIntoTheParent) {
  const Manifest parent =
      parsed(harness_manifest("a",
                              "[digest]\nextractor = 'ex'\nsource = 's'\nwindow_turns = 4\n"
                              "[[hints]]\ntext = 'one'\n[[hints]]\ntext = 'two'\n"
                              "[profiles.p]\nadapter.version = '2'\n[profiles.q]\nx = 1\n"));
  auto child = apply_profile_overlay(
      parent, table_of("hints = [{ text = 'only' }]\ndigest.window_turns = 9\nunknown = { k = 1 }\n"
                       "adapter.unknown_key = true\nprofiles.r.x = 1\n"));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  ASSERT_EQ(child->hints.size(), 1u);
  EXPECT_EQ(child->hints[0].text, "only");
  EXPECT_EQ(child->digest->window_turns, 9u);
  EXPECT_EQ(child->digest->extractor, "ex");  // the sub-table's other keys stay
  // Neither the parent's profiles p and q nor the overlay's new profile r survive in the child.
  EXPECT_TRUE(child->profiles.empty());

  // Unknown keys leave no trace: the child equals the parent with the known changes.
  Manifest expected = parent;
  expected.hints = {manifest::Hint{.text = "only"}};
  expected.digest->window_turns = 9;
  expected.profiles.clear();
  EXPECT_EQ(*child, expected);
}

// A [shell] section on a harness adapter fails validation. Shipped profiles that are not tables
// fail as parse errors. A name missing from [profiles] gives UnknownProfile with that name.
TEST(ProfileOverlay, Failures) {
  const Manifest harness = parsed(harness_manifest("h", "[profiles]\nn = 5\nt = 'text'\n"));
  EXPECT_EQ(validation_text(apply_profile_overlay(harness, table_of("shell.spawn = 'sh'"))),
            "harness adapter 'h' must not declare a [shell] section (set kind = \"shell\")");

  // Here n is an integer and t a string under [profiles], so neither can be read as an overlay
  // table.
  for (const char* shipped : {"n", "t"}) {
    auto child = apply_shipped_profile(harness, shipped);
    ASSERT_FALSE(child.has_value()) << shipped;
    EXPECT_TRUE(std::holds_alternative<ManifestError::Parse>(child.error().value))
        << child.error().to_string();
  }
  EXPECT_EQ(apply_shipped_profile(harness, "absent").error(),
            (ManifestError{ManifestError::UnknownProfile{"absent"}}));

  // adapter.version is a string in the manifest, so an integer merges without trouble and then
  // fails when the merged value is read back.
  auto wrong_type = apply_profile_overlay(harness, table_of("adapter.version = 2"));
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(std::holds_alternative<ManifestError::Parse>(wrong_type.error().value));

  // A parent that cannot be written (a value beyond a TOML integer).
  Manifest huge = parsed(harness_manifest("h", "[digest]\nextractor = 'e'\nsource = 's'\n"));
  // The largest unsigned 64-bit value lies beyond the signed 64-bit range of a TOML integer.
  // Writing the parent therefore fails before any merge, even with an empty overlay, and the
  // failure is reported as a validation message.
  huge.digest->window_turns = 18446744073709551615u;
  const std::string message = validation_text(apply_profile_overlay(huge, toml::table{}));
  EXPECT_TRUE(message.starts_with("profile base serialize failed: ")) << message;
}

// A shell adapter with most tables, as the profiles below lay over it.
const std::string parent_text = shell_manifest("full",
                                               "require_approval = 'remembered'\n"
                                               "close_timeout_ms = 5000\n"
                                               "tunnel = { enable = true, protocol = 'tcp' }\n"
                                               "[shell.capabilities.read]\nargs = ['--read']\n"
                                               "[shell.capabilities.write]\nrequire_approval = "
                                               "'always'\nclass_key = 'fs'\n",
                                               R"(
[hooks.start]
fires = "on_start"
reads = ["env"]
[session.self]
command = "self {id}"
[env.A]
direction = "inject"
value = "a"
[history]
strategy = "locate_normalize"
locate_template = "{id}.jsonl"
normalize_command = "norm"
[digest]
extractor = "ex"
window_turns = 5
[identity]
session_id_source = "uuid_inject"
[update]
avenue = "file_pull"
repo = "r"
signing_key = "k"
[profiles.strict.shell]
require_approval = "always"
[strings]
greeting = "hello"
[[hints]]
text = "one"
)");

// What the overlay must give: the parent written as a TOML value, the overlay merged into it and
// the result read back, then the child's checks.
std::expected<Manifest, ManifestError> written_merged_and_read(const Manifest& parent,
                                                               const toml::node& overlay) {
  // Writing the parent comes first. Its failure is wrapped as a validation error carrying the
  // writer's message, which is the prefix the Failures test looks for.
  auto base = manifest::write_manifest(parent);
  if (!base) {
    return std::unexpected(manifest::wrap_validation_error("profile base serialize failed: " +
                                                           base.error().to_string()));
  }
  // The merged node is read as a whole manifest, and any read failure is converted to a parse
  // error.
  auto child = manifest::deserialize_manifest_from_value(*merge_toml(*base, overlay));
  if (!child) return std::unexpected(manifest::convert_parse_error(child.error()));
  // Profiles are cleared before validation, so validation never sees the parent's profiles or any
  // the overlay adds.
  child->profiles.clear();
  // Validation runs before the floor check, so a child that is both invalid and looser than the
  // parent is reported as invalid, as the last TightenOnly case requires.
  if (auto valid = manifest::validate_manifest(*child); !valid)
    return std::unexpected(valid.error());
  // The floors compare the child with the parent Manifest itself, not with its written form.
  if (auto floors = check_consent_floors(parent, *child); !floors) {
    return std::unexpected(floors.error());
  }
  return std::move(*child);
}

// Comparing the whole expected value, error included, checks the error kind and message at each
// stage, not just success. The overlays include tables replaced by arrays or scalars, wrong types,
// dates, a negative timeout, unknown keys and an array of tables with a bad entry.
TEST(ProfileOverlay, GivesWhatTheWrittenFormMergedAndReadBackGives) {
  const Manifest parent = parsed(parent_text);
  const std::string overlays[] = {
      "",
      "hints = [{ text = 'only' }]",
      "hints = []",
      "digest.window_turns = 9",
      "digest = ['ex2', 'src']",
      "digest.window_turns = 0",
      "shell.capabilities.write.require_approval = 'remembered'",
      "shell.capabilities.new.args = ['x']",
      "shell.capabilities.read = { class_key = 'k' }",
      "shell.sensory.types = ['screen']",
      "shell.tunnel = { protocol = 'udp' }",
      "shell.tunnel = { enable = false }",
      "shell = { spawn = 'x', require_approval = { always = {} } }",
      "shell = ['only-spawn']",
      "shell.close_timeout_ms = -1",
      "shell.close_timeout_ms = 1979-05-27",
      "shell.spawn = 1979-05-27T07:32:00Z",
      "session.resume.command = 'r'",
      "session.self = { keys = ['k'] }",
      "session = { commune_dir = 'c' }",
      "env.NEW = { direction = 'read' }",
      "env.A.value = 'v2'",
      "env.A = 'text'",
      "hooks.start.reads = ['x']",
      "hooks.stop = { fires = 'f' }",
      "hooks.stop = { reads = [] }",
      "update.avenue = 'delegated'",
      "update = { avenue = 'delegated', command = 'c' }",
      "adapter.version = 2",
      "adapter.kind = { harness = {} }",
      "adapter = { version = '2', unknown = 1 }",
      "profiles = 5",
      "profiles.x.y = 1",
      "strings.more = { file = 'x' }",
      "strings = 'text'",
      "identity = 5",
      "identity.parent_ancestor_name = 'p'",
      "message-idle-translation-binary.path = 'p'",
      "message-idle-translation-binary = {}",
      "history.strategy = 'native'",
      "inject.activity = []",
      "unknown.deep = 1",
      "[[hints]]\ntext = 'a'\n[[hints]]\nbad = 1",
  };
  for (const std::string& text : overlays) {
    const toml::table overlay = table_of(text);
    EXPECT_EQ(apply_profile_overlay(parent, overlay), written_merged_and_read(parent, overlay))
        << text;
  }
  // Overlays that are not tables replace the whole manifest.
  const toml::value<std::int64_t> number(5);
  // Both paths must also agree when the overlay is a bare integer rather than a table.
  EXPECT_EQ(apply_profile_overlay(parent, number), written_merged_and_read(parent, number));
  const toml::table whole =
      table_of("x = [{ name = 'n', version = '1', min_kav_core_version = '0' }]");
  // Here the overlay is an array holding one table, so it replaces the manifest whole even though
  // its entries look like manifest keys.
  EXPECT_EQ(apply_profile_overlay(parent, *whole["x"].node()),
            written_merged_and_read(parent, *whole["x"].node()));
}

// The merge recurses only where both sides hold a table, so t.y gains w beside z. The array a, the
// scalar s replaced by a table, and the table k replaced by text all take the overlay's value.
TEST(MergeToml, TablesMergeEverythingElseIsReplaced) {
  const toml::table base =
      table_of("a = [1, 2]\nt = { x = 1, y = { z = 2 } }\ns = 1\nk = { q = 1 }\n");
  const toml::table overlay =
      table_of("a = [3]\nt = { y = { w = 4 } }\ns = { n = 1 }\nk = 'text'\n");
  // The result is a new node, separate from both inputs. The checks below confirm that base and
  // overlay compare equal to their original text afterwards.
  const auto merged = merge_toml(base, overlay);
  ASSERT_TRUE(merged->is_table());
  EXPECT_EQ(*merged->as_table(),
            table_of("a = [3]\nt = { x = 1, y = { z = 2, w = 4 } }\ns = { n = 1 }\nk = 'text'\n"));
  // Neither input changes.
  EXPECT_EQ(base, table_of("a = [1, 2]\nt = { x = 1, y = { z = 2 } }\ns = 1\nk = { q = 1 }\n"));
  EXPECT_EQ(overlay, table_of("a = [3]\nt = { y = { w = 4 } }\ns = { n = 1 }\nk = 'text'\n"));

  // A value that is not a table replaces the base whole.
  const toml::value<std::int64_t> number(5);
  // With a non-table overlay the result is the overlay's own value, here the integer 5, and none
  // of the base's keys remain.
  const auto replaced = merge_toml(base, number);
  ASSERT_NE(replaced->as_integer(), nullptr);
  EXPECT_EQ(replaced->as_integer()->get(), 5);
}

}  // namespace
}  // namespace kav::registry
