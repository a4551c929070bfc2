/*
 * Checks what write_manifest emits for each table. Each case parses TOML text with
 * toml_schema::parse, deserializes it, writes it back and compares the key names found at a TOML
 * path in the written root. It then deserializes the written value again and requires it to equal
 * the first manifest. The table shows which fields are left out when empty or defaulted and which
 * are always written. A second test pushes write_manifest past the signed 64-bit range a TOML
 * integer can hold and checks that the error names the offending key.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "manifest/manifest_toml.hpp"

namespace kav::manifest {
namespace {

// An inline adapter table without kind. The written adapter still carries kind, as the second case
// expects.
const std::string adapter_line =
    "adapter = { name = 'a', version = '1', min_kav_core_version = '0' }\n";

// Returns key names in the table's iteration order. A null node or a non-table yields an empty
// list, so cases expecting no keys rely on the node-exists assertion to mean an empty table.
std::vector<std::string> keys_of(const toml::node* node) {
  std::vector<std::string> keys;
  if (const auto* table = node ? node->as_table() : nullptr) {
    for (const auto& [k, v] : *table) keys.emplace_back(k.str());
  }
  return keys;
}

struct Case {
  std::string text;
  std::string at;  // a TOML path into the written root
  std::vector<std::string> keys;
};

TEST(ManifestWrite, OmissionRulesPerTable) {
  // Expected key lists are alphabetical. For example, hostable_types = [] is dropped while
  // shortcut_basename = '' is kept. Update gains self_verifies and version_check, and a hints
  // entry gains regex. An [inject] holding only an empty activity list is written as an empty
  // table, and an empty [session] is absent from the root.
  const std::vector<Case> cases = {
      {adapter_line, "", {"adapter"}},
      {adapter_line, "adapter", {"kind", "min_kav_core_version", "name", "version"}},
      {"[adapter]\nname = 'a'\nversion = '1'\nmin_kav_core_version = '0'\nhostable_types = []\n"
       "shortcut_basename = ''\n",
       "adapter",
       {"kind", "min_kav_core_version", "name", "shortcut_basename", "version"}},
      {adapter_line + "[update]\navenue = 'delegated'\n",
       "update",
       {"avenue", "self_verifies", "version_check"}},
      {adapter_line +
           "[update]\nuninstall = 'u'\nasset = 'a'\nsigning_key = 'k'\nversion_check = true\n"
           "avenue = { gh_release = {} }\nself_verifies = false\npath_regex = 'p'\n"
           "command = ''\nrepo = 'r'\n",
       "update",
       {"asset", "avenue", "command", "path_regex", "repo", "self_verifies", "signing_key",
        "uninstall", "version_check"}},
      {adapter_line + "[digest]\nextractor = 'x'\n", "digest", {"extractor"}},
      {adapter_line + "[digest]\nextractor = 'x'\nsprint_collapse = false\n",
       "digest",
       {"extractor", "sprint_collapse"}},
      {adapter_line + "[history]\nstrategy = 'native'\n", "history", {"strategy"}},
      {adapter_line + "[env.E]\ndirection = 'read'\n", "env.E", {"direction"}},
      {adapter_line + "[env.E]\nvalue = 'v'\nchannel = 'c'\ndirection = 'inject'\n",
       "env.E",
       {"channel", "direction", "value"}},
      {adapter_line + "[identity]\nsession_id_source = 'post_spawn'\n",
       "identity",
       {"session_id_source"}},
      {adapter_line + "[inject]\nactivity = []\n", "inject", {}},
      {adapter_line + "[message-idle-translation-binary]\npath = ''\nargs = 1\n",
       "message-idle-translation-binary",
       {"path"}},
      {adapter_line + "[[hints]]\ntext = 'x'\n", "hints[0]", {"regex", "text"}},
      {adapter_line + "[hooks.h]\nfires = 'x'\nreads = []\n", "hooks.h", {"can_inject", "fires"}},
      // shell: defaults left out, booleans always written
      {adapter_line + "[shell]\nspawn = 's'\nrequire_approval = 'none'\nover_cap = 'reject'\n"
                      "capabilities = {}\n[shell.sensory]\ntypes = []\n[shell.tunnel]\n",
       "shell",
       {"can_shutdown", "ephemeral", "persistent", "spawn"}},
      {adapter_line +
           "[shell]\nspawn = 's'\nbroadcast = 'none'\nclose_timeout_ms = 0\n"
           "require_approval = 'always'\nover_cap = 'approve'\ndrive = { types = ['d'] }\n",
       "shell",
       {"broadcast", "can_shutdown", "close_timeout_ms", "drive", "ephemeral", "over_cap",
        "persistent", "require_approval", "spawn"}},
      {adapter_line + "[shell]\nspawn = 's'\n[shell.tunnel]\nprotocol = ''\n",
       "shell.tunnel",
       {"enable", "protocol"}},
      {adapter_line + "[shell]\nspawn = 's'\n[shell.tunnel]\nenable = true\n",
       "shell.tunnel",
       {"enable"}},
      {adapter_line + "[shell]\nspawn = 's'\n[shell.capabilities.x]\nrequire_approval = 'none'\n",
       "shell.capabilities.x",
       {}},
      // session: an empty table is left out; a role always carries command and detach
      {adapter_line + "[session]\n", "", {"adapter"}},
      {adapter_line + "[session]\ncommune_dir = ''\n", "session", {"commune_dir"}},
      {adapter_line + "[session.self]\ncommand = 'c'\nenv_remove = []\n",
       "session.self",
       {"command", "detach"}},
  };
  for (const auto& c : cases) {
    auto doc = toml_schema::parse(c.text, "manifest.toml");
    ASSERT_TRUE(doc.has_value()) << c.text << doc.error().to_string();
    auto m = deserialize_manifest(*doc);
    ASSERT_TRUE(m.has_value()) << c.text << m.error().to_string();
    auto written = write_manifest(*m);
    ASSERT_TRUE(written.has_value()) << c.text;
    // An empty path selects the root itself. Otherwise at_path looks up a dotted or indexed path
    // such as "hints[0]", and node() is null when nothing is there.
    const toml::node* node = c.at.empty() ? &*written : written->at_path(c.at).node();
    ASSERT_NE(node, nullptr) << c.text << " at " << c.at;
    EXPECT_EQ(keys_of(node), c.keys) << c.text << " at " << c.at;
    // The round trip checks that leaving fields out loses nothing: defaults read back equal the
    // values the first deserialize produced.
    auto back = deserialize_manifest_from_value(*written);
    ASSERT_TRUE(back.has_value()) << c.text << back.error().to_string();
    EXPECT_EQ(*back, *m) << c.text;
  }
}

TEST(ManifestWrite, UnsignedAboveTheTomlRangeFails) {
  Manifest m;
  m.adapter = {
      .name = "a", .kind = AdapterKind::shell, .version = "1", .min_kav_core_version = "0"};
  m.shell = Shell{.spawn = "s"};
  // The largest signed 64-bit value is the highest a TOML integer holds, so it still writes.
  m.shell->close_timeout_ms = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(write_manifest(m).has_value());

  // One past that fails. The message names u64, and the key is the dotted path of the field.
  m.shell->close_timeout_ms = *m.shell->close_timeout_ms + 1;
  auto written = write_manifest(m);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "u64 value was too large");
  EXPECT_EQ(written.error().key, "shell.close_timeout_ms");

  // Clearing the shell value leaves digest.arg_truncation as the only out-of-range field, so the
  // reported key shows the digest table is checked too.
  m.shell->close_timeout_ms.reset();
  m.digest =
      DigestConfig{.extractor = "x", .arg_truncation = std::numeric_limits<std::uint64_t>::max()};
  written = write_manifest(m);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().key, "digest.arg_truncation");
}

}  // namespace
}  // namespace kav::manifest
