/*
 * Drives parse_manifest through a table of manifest texts, each paired with either an empty
 * message for a valid manifest or the exact validation message it must produce. Every invalid case
 * expects exactly one message, so the cases fix which check fails first when several could:
 * adapter name, version, kind against the [shell] table, shell tunnel, shell capabilities,
 * history, digest, idle translation binary, env, then update. Texts are built by joining the
 * adapter helper with extra TOML. Some cases write later tables before earlier ones, which shows
 * the order comes from the checks and not from the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.hpp"

namespace kav::manifest {
namespace {

// Builds a minimal [adapter] table with the arguments spliced in raw, without TOML escaping, and a
// fixed min_kav_core_version of "0". With the defaults it is a valid harness adapter, which is the
// first case in the table.
std::string adapter(const std::string& name = "a", const std::string& version = "1",
                    const std::string& kind = "harness") {
  return "[adapter]\nname = \"" + name + "\"\nversion = \"" + version + "\"\nkind = \"" + kind +
         "\"\nmin_kav_core_version = \"0\"\n";
}

// The smallest [shell] table the cases use. It has only spawn, which is enough for a shell adapter
// to validate.
const std::string shell_section = "[shell]\nspawn = \"s\"\n";

struct Case {
  std::string text;
  std::string message;  // empty: the manifest is valid
};

TEST(ManifestValidate, EveryCheckInOrder) {
  const std::string tunnel_message =
      "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an "
      "enabled tunnel's opaque wire";
  // The message embeds the capability name, so the byte-order case can show which of several
  // failing capabilities is reported.
  auto capability_message = [](const std::string& name) {
    return "[shell.capabilities." + name +
           "]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a class key "
           "only scopes a grant";
  };
  // Expected when [digest] has a usable extractor but neither a source key nor a [history]
  // locate_template.
  const std::string no_source =
      "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a "
      "log-less adapter pushes via `api digest-entry` and declares no [digest])";

  // Whitespace-only values count as empty, including the ideographic space plus tab case. A key
  // written as '' still counts as present where only presence is required (fetcher, source, value,
  // signing_key). The version message quotes the name untrimmed. Capability and env names are
  // checked in byte order, so "B" is reported before "a" and "b", and "ALPHA" before "ZED". A
  // protocol key, even an empty one, needs enable = true.
  const std::vector<Case> cases = {
      {adapter(), ""},
      // 1. name
      {adapter("   "), "adapter.name must not be empty"},
      {adapter("\u3000\t"), "adapter.name must not be empty"},
      // 2. version, naming the adapter as written
      {adapter(" x ", ""), "adapter ' x ': version must not be empty"},
      {adapter("a", " ") + "[digest]\nextractor = ''\n", "adapter 'a': version must not be empty"},
      // 3. kind against the shell table
      {adapter("a", "1", "shell"), "shell adapter 'a' is missing its [shell] section"},
      {adapter() + shell_section,
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      {adapter("a", "1", "shell") + shell_section, ""},
      // 4.1 tunnel
      {adapter("a", "1", "shell") + shell_section + "[shell.tunnel]\nprotocol = \"p\"\n",
       tunnel_message},
      {adapter("a", "1", "shell") + shell_section +
           "[shell.tunnel]\nprotocol = \"\"\nenable = false\n",
       tunnel_message},
      {adapter("a", "1", "shell") + shell_section +
           "[shell.tunnel]\nprotocol = \"p\"\nenable = true\n",
       ""},
      {adapter("a", "1", "shell") + shell_section + "[shell.tunnel]\nenable = true\n", ""},
      // the tunnel comes before the capabilities
      {adapter("a", "1", "shell") + shell_section +
           "tunnel = { protocol = 'p' }\ncapabilities.x = { class_key = 'k' }\n",
       tunnel_message},
      // 4.2 capabilities in byte order of their names
      {adapter("a", "1", "shell") + shell_section +
           "[shell.capabilities.b]\nclass_key = 'k'\n[shell.capabilities.a]\nclass_key = 'k'\n"
           "[shell.capabilities.B]\nclass_key = 'k'\n",
       capability_message("B")},
      {adapter("a", "1", "shell") + shell_section + "[shell.capabilities.x]\nclass_key = ''\n",
       capability_message("x")},
      {adapter("a", "1", "shell") + shell_section +
           "[shell.capabilities.x]\nclass_key = 'k'\nrequire_approval = 'remembered'\n"
           "[shell.capabilities.y]\nclass_key = 'k'\nrequire_approval = 'always'\n"
           "[shell.capabilities.z]\nrequire_approval = 'none'\n",
       ""},
      // 5. history
      {adapter() + "[history]\nstrategy = 'fetcher'\n",
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {adapter() + "[history]\nstrategy = 'fetcher'\nfetcher = ''\n", ""},
      {adapter() + "[history]\nstrategy = 'locate_normalize'\nlocate_template = 't'\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
       "`normalize_command`"},
      {adapter() + "[history]\nstrategy = 'locate_normalize'\nnormalize_command = 'n'\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
       "`normalize_command`"},
      {adapter() + "[history]\nstrategy = 'native'\n", ""},
      // 6. digest
      {adapter() + "[digest]\nextractor = ' '\n",
       "[digest] requires a non-empty `extractor` command"},
      {adapter() + "[digest]\nextractor = 'x'\n", no_source},
      {adapter() + "[digest]\nextractor = 'x'\nsource = ''\n", ""},
      {adapter() + "[digest]\nextractor = 'x'\n[history]\nstrategy = 'native'\n"
                   "locate_template = 't'\n",
       ""},
      {adapter() + "[digest]\nextractor = 'x'\nsource = 's'\nwindow_turns = 0\n",
       "[digest] `window_turns` must be greater than 0"},
      {adapter() +
           "[digest]\nextractor = 'x'\nsource = 's'\nwindow_turns = 1\narg_truncation = 0\n",
       ""},
      // 7. idle translation binary
      {adapter() + "[message-idle-translation-binary]\npath = '  '\n",
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for "
       "no translation binary)"},
      {adapter() + "[message-idle-translation-binary]\npath = 'x'\n", ""},
      // 8. env in byte order of the names
      {adapter() + "[env.ZED]\ndirection = 'inject'\n[env.ALPHA]\ndirection = 'inject'\n",
       "[env.ALPHA] direction = \"inject\" requires a `value`"},
      {adapter() + "[env.R]\ndirection = 'read'\n[env.I]\ndirection = 'inject'\nvalue = ''\n", ""},
      // 9. update
      {adapter() + "[update]\navenue = 'delegated'\n",
       "[update] avenue = \"delegated\" requires `command`"},
      {adapter() + "[update]\navenue = 'delegated'\ncommand = 'c'\n", ""},
      {adapter() + "[update]\navenue = 'file_pull'\n",
       "[update] avenue = \"file_pull\" requires `repo`"},
      {adapter() + "[update]\navenue = 'file_pull'\nrepo = 'r'\n",
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {adapter() + "[update]\navenue = 'file_pull'\nrepo = 'r'\nsigning_key = ''\n", ""},
      {adapter() + "[update]\navenue = 'gh_release'\n",
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
       "ship updates)"},
      {adapter() + "[update]\navenue = 'gh_release'\nrepo = 'u/r'\n", ""},
      // the order between tables: history before digest before env before update
      {adapter() + "[update]\navenue = 'gh_release'\n[env.E]\ndirection = 'inject'\n"
                   "[digest]\nextractor = ''\n[history]\nstrategy = 'fetcher'\n",
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {adapter() + "[update]\navenue = 'gh_release'\n[env.E]\ndirection = 'inject'\n"
                   "[message-idle-translation-binary]\npath = ''\n",
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for "
       "no translation binary)"},
  };
  // Each case is parsed on its own. A valid case that fails only records a failure and moves on,
  // while an invalid case that parses stops the whole test at the ASSERT.
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is, when m holds an
      // error. So m.error() is never reached for a manifest that parsed.
      EXPECT_TRUE(m.has_value()) << c.text << "\n" << m.error().to_string();
      continue;
    }
    ASSERT_FALSE(m.has_value()) << c.text;
    // Validation is one alternative of the error's variant. Any other kind of error leaves v null
    // and fails the next assertion with the full error text.
    const auto* v = std::get_if<ManifestError::Validation>(&m.error().value);
    ASSERT_NE(v, nullptr) << c.text << "\n" << m.error().to_string();
    EXPECT_EQ(v->message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace kav::manifest
