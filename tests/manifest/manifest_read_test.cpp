/*
 * Tests reading manifests from TOML by two paths: from the parsed document, and from a plain value
 * such as write_manifest produces. On success the two must agree, and on failure each path must
 * give its expected message. Round trips go from text to Manifest, then to a written value, then
 * back to a Manifest, and must compare equal. The parser's own guards are tested too: a depth
 * limit of 32 applied before recursion on a small stack, and a scan that refuses non-ASCII outside
 * strings and comments. Error positions and the debug forms of errors are checked last.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.hpp"
#include "manifest/manifest_toml.hpp"
#include "support/small_stack.hpp"

namespace kav::manifest {
namespace {

// Inline, so that root keys may follow it.
const std::string adapter_line =
    "adapter = { name = 'a', version = '1', min_kav_core_version = '0' }\n";

// Reads `text` without validating, on the document path or (from its parsed value) the value path.
std::expected<Manifest, TomlError> read(const std::string& text, toml_schema::ReadPath path) {
  // Every text here is valid TOML meant to fail, if at all, in reading, so a parse failure is
  // recorded as a test failure and its error is still returned.
  auto doc = toml_schema::parse(text, "manifest.toml");
  EXPECT_TRUE(doc.has_value()) << text << (doc ? "" : doc.error().to_string());
  if (!doc) return std::unexpected(doc.error());
  // Both paths get the same parsed table, so any difference between them comes from the two
  // deserializers alone.
  return path == toml_schema::ReadPath::document ? deserialize_manifest(*doc)
                                                 : deserialize_manifest_from_value(*doc);
}

// The text has the same lines that mock_manifest_text writes for a Windows transcript path.
TEST(ManifestRead, ScenarioManifestParsesAndRoundTrips) {
  const std::string text =
      "[adapter]\n"
      "name = \"mock-cc-cc\"\n"
      "kind = \"harness\"\n"
      "version = \"1\"\n"
      "min_kav_core_version = \"0\"\n"
      "\n"
      "[digest]\n"
      "extractor = 'cmd /C findstr /r \".\"'\n"
      "source = 'C:\\Users\\u\\AppData\\Local\\Temp\\t\\transcript.jsonl'\n";
  // parse_manifest parses, reads and validates in one call.
  auto m = parse_manifest(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->adapter, (Adapter{.name = "mock-cc-cc",
                                 .kind = AdapterKind::harness,
                                 .version = "1",
                                 .min_kav_core_version = "0"}));
  ASSERT_TRUE(m->digest.has_value());
  EXPECT_EQ(m->digest->extractor, "cmd /C findstr /r \".\"");
  EXPECT_EQ(m->digest->source, "C:\\Users\\u\\AppData\\Local\\Temp\\t\\transcript.jsonl");
  // A key that is absent leaves its optional field unset, not zero.
  EXPECT_EQ(m->digest->window_turns, std::nullopt);
  EXPECT_TRUE(session_is_empty(m->session));
  // Sections missing from the text read as empty, and the raw tables are empty too.
  EXPECT_TRUE(m->hooks.empty() && m->env.empty() && m->hints.empty() && m->profiles.empty());

  auto written = write_manifest(*m);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // Only the two sections present are written, and the adapter gets four keys. Optional adapter
  // fields left at their defaults are left out of the written table.
  EXPECT_EQ(written->size(), 2u);
  EXPECT_EQ((*written)["adapter"].as_table()->size(), 4u);
  // The kind enum is written as the same lowercase string it was read from.
  EXPECT_EQ((*written)["adapter"]["kind"].value<std::string>(), "harness");
  auto back = deserialize_manifest_from_value(*written);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Read back by the value path, the written table gives a manifest equal to the first one.
  EXPECT_EQ(*back, *m);
}

// Every table and key, each away from its default, in an order that is not the byte order.
const char* const full_manifest = R"(
profiles.strict = { shell = { require_approval = "always" }, at = 1979-05-27T07:32:00Z }
profiles.loose.shell.over_cap = "approve"
strings = { greeting = "hi", nested = { b = 1, a = [true, 1.5] } }

[adapter]
name = "full"
kind = "shell"
version = "2.1"
min_kav_core_version = "0.3"
hostable_types = ["x", "x", "y"]
shortcut_basename = ""
host_binaries = ["bin.exe"]

[hooks.zeta]
fires = "z"
reads = ["r1", "r2"]
can_inject = true

[hooks.alpha]
fires = ""

[session]
signoff_dir = "s"
commune_dir = ""
self = { command = "c", cwd = "w", recursion_guard_env = "G", detach = true, env_remove = ["A"], keys = ["k1", "k2"] }
resume = ["r"]
psyche_init = { command = "pi" }
psyche_resume = { command = "pr" }
echo_commune = { command = "ec" }
signoff = { command = "so" }
notif = { command = "n", detach = false }

[env.b]
direction = "read"
channel = "c"
[env.A]
direction = { inject = {} }
value = ""

[history]
strategy = "locate_normalize"
locate_template = "{id}.jsonl"
normalize_command = "norm"
fetcher = "f"

[digest]
sprint_collapse = false
extractor = "ex"
source = "src"
window_turns = 9223372036854775807
arg_truncation = 0

[inject]
activity = ["pty", "pty", { http = {} }]
idle = ["relay", "hook"]

[message-idle-translation-binary]
path = "C:\\idle.exe"

[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "p"

[update]
avenue = "file_pull"
command = "c"
repo = "r"
path_regex = ".*"
asset = "a"
signing_key = "k"
self_verifies = true
version_check = true
uninstall = "u"

[shell]
spawn = "sh"
ephemeral = true
broadcast = "same-node"
command_receipt = "stdin"
pre_close = "bye"
close_timeout_ms = 0
persistent = true
wake_command = "wake"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 4294967295
over_cap = "approve"
sensory = { types = ["see", "see"] }
drive = [["go"]]
tunnel = { enable = true, protocol = "" }

[shell.capabilities.zeta]
args = ["-v"]
require_approval = "always"
class_key = ""
[shell.capabilities.B]
[shell.capabilities.a]
require_approval = { remembered = [] }
class_key = "k"

[[hints]]
text = "first"
regex = true
[[hints]]
keywords = ["k"]
text = "second"
)";

// full_manifest sets every section away from its defaults, so that a field lost by the reader or
// the writer breaks this equality.
TEST(ManifestRead, FullManifestParsesWritesAndReadsBackEqual) {
  // Reading the text moves raw tables out of its document, while deserialize_manifest below copies
  // them from a document that stays whole; the two results must agree.
  auto m = parse_manifest(full_manifest);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  // Reading the text moves the raw tables out of its document; a document read as it stands
  // copies them. The two agree.
  auto document = toml_schema::parse(full_manifest, "manifest.toml");
  ASSERT_TRUE(document.has_value());
  // value() throws if the read failed, which fails the test.
  EXPECT_EQ(deserialize_manifest(*document).value(), *m);

  EXPECT_EQ(m->adapter.kind, AdapterKind::shell);
  EXPECT_EQ(m->adapter.shortcut_basename, "");
  // Maps are ordered by key bytes, not text order: hooks.zeta comes first in the text but alpha
  // leads, and in env "A" (0x41) comes before "b".
  EXPECT_EQ(m->hooks.begin()->first, "alpha");
  EXPECT_EQ(m->hooks.at("zeta"), (Hook{.fires = "z", .reads = {"r1", "r2"}, .can_inject = true}));
  EXPECT_EQ(m->session.commune_dir, "");
  // resume = ["r"] is an array read by position: its one element fills command, and the other
  // fields keep their defaults.
  EXPECT_EQ(m->session.resume, (SessionRole{.command = "r"}));
  EXPECT_EQ(m->session.self->keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(m->env.begin()->first, "A");
  // A table whose one key names the variant, { inject = {} }, reads as that variant.
  EXPECT_EQ(m->env.at("A").direction, EnvDirection::inject);
  // 9223372036854775807 is the largest 64-bit signed integer, the largest that TOML holds, and it
  // reads into the unsigned field unchanged.
  EXPECT_EQ(m->digest->window_turns, 9223372036854775807u);
  EXPECT_EQ(m->digest->sprint_collapse, false);
  // Repeated entries are kept, and { http = {} } reads as http like a bare string would.
  EXPECT_EQ(m->inject->activity,
            (std::vector{InjectMethod::pty, InjectMethod::pty, InjectMethod::http}));
  EXPECT_EQ(m->shell->broadcast, Broadcast::same_node);
  // The text "stdin" maps to the enum value standard_input.
  EXPECT_EQ(m->shell->command_receipt, CommandReceipt::standard_input);
  // 4294967295 is the largest u32; the error cases show 4294967296 refused.
  EXPECT_EQ(m->shell->max_instances_per_owner, 4294967295u);
  // drive = [["go"]] is read by position, its one element being the types list.
  EXPECT_EQ(m->shell->drive.types, (std::vector<std::string>{"go"}));
  std::vector<std::string> capability_names;
  for (const auto& [name, c] : m->shell->capabilities) capability_names.push_back(name);
  // Byte order puts uppercase "B" (0x42) before "a" (0x61), so the order is B, a, zeta.
  EXPECT_EQ(capability_names, (std::vector<std::string>{"B", "a", "zeta"}));
  // { remembered = [] } with an empty array reads as plain remembered.
  EXPECT_EQ(m->shell->capabilities.at("a").require_approval, ShellApproval::remembered);
  ASSERT_EQ(m->hints.size(), 2u);
  // The second hint leaves out regex, so it reads as false.
  EXPECT_EQ(m->hints[1], (Hint{.keywords = {"k"}, .text = "second", .regex = false}));
  // Profiles stay raw TOML, so the date-time value keeps its TOML type.
  EXPECT_TRUE(toml_table(m->profiles)["strict"]["at"].is_date_time());
  // The debug form names the hyphenated table by its field name and doubles the backslash of
  // C:\idle.exe.
  const std::string debug = schema::debug_string(*m);
  EXPECT_NE(debug.find("message_idle_translation_binary: Some(IdleTranslationBinary { path: "
                       "\"C:\\\\idle.exe\" })"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("at = 1979-05-27T07:32:00Z"), std::string::npos) << debug;

  auto written = write_manifest(*m);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // One written key for each top-level key of the text: profiles, strings and twelve tables, 14 in
  // all.
  EXPECT_EQ(written->size(), 14u);
  auto back = deserialize_manifest_from_value(*written);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, *m);
  // The manifest read back also passes validation.
  EXPECT_TRUE(validate_manifest(*back).has_value());

  // A copy shares nothing with its source, the raw tables included.
  Manifest copy = *m;
  // Changes to two raw tables and to a capability's args, in the copy only.
  toml_table(copy.profiles).insert_or_assign("extra", toml::table{});
  toml_table(copy.strings).get("nested")->as_table()->insert_or_assign("c", 3);
  copy.shell->capabilities.at("a").args.push_back("x");
  EXPECT_NE(copy, *m);
  // *m still equals the manifest read back, so none of those changes reached the source.
  EXPECT_EQ(*back, *m);
}

// Keys are matched exactly. Adapter and Self differ in case, message_idle_translation_binary uses
// underscores where the table is hyphenated, and unknown and [[other]] are not fields; all are
// skipped without error.
TEST(ManifestRead, RootDefaultsAndSkippedKeys) {
  for (auto path : {toml_schema::ReadPath::document, toml_schema::ReadPath::value}) {
    auto m = read(adapter_line +
                      "Adapter = 1\nmessage_idle_translation_binary = { path = 'x' }\n"
                      "unknown = [[1], { a = { b = 2 } }]\n[[other]]\nq = 1\n[session]\n"
                      "Self = { command = 'c' }\nextra = { t = 1 }\n[inject]\n",
                  path);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    // adapter_line gives no kind, so the expected adapter keeps the default kind, and an [inject]
    // with no keys reads as a present, empty Inject.
    Manifest expected;
    expected.adapter = {.name = "a", .version = "1", .min_kav_core_version = "0"};
    expected.inject = Inject{};
    EXPECT_EQ(*m, expected);

    // An empty session is not written; a present inject with no keys is, as an empty table.
    auto written = write_manifest(*m);
    ASSERT_TRUE(written.has_value());
    // An empty session counts as absent and gets no key.
    EXPECT_FALSE(written->contains("session"));
    ASSERT_NE((*written)["inject"].as_table(), nullptr);
    EXPECT_TRUE((*written)["inject"].as_table()->empty());
  }
}

// One text read both ways; an empty expected message means the read must succeed on that path.
struct ErrorCase {
  std::string text;
  std::string document;  // message on the document path; empty when the text reads there
  std::string value;     // message on the value path
  std::string key = "";  // key path on the document path, when checked
};

TEST(ManifestRead, ReadingErrorsOnBothPaths) {
  // Datetime cases show one difference between the paths: a datetime read from the document is
  // named a datetime, but the same value read from the value path is named a string.
  const std::string dt = "1979-05-27T07:32:00Z";
  // Arrays read structs by position with a fixed length, such as 7 elements for Adapter. An
  // over-long array fails only on the value path, while the document path reads it. Where two keys
  // are wrong, each path reports the first in its own order: for the digest case that is
  // window_turns on the document path and extractor on the value path.
  const std::vector<ErrorCase> cases = {
      // root and adapter
      {"[digest]\nextractor = 'x'\n", "missing field `adapter`", "missing field `adapter`", ""},
      {"[adapter]\nName = 'a'\nversion = '1'\n", "missing field `name`", "missing field `name`",
       "adapter"},
      {"[adapter]\nname = 'a'\n", "missing field `version`", "missing field `version`"},
      {"adapter = {}\n", "missing field `name`", "missing field `name`"},
      {"[adapter]\nname = 'a'\nkind = 'Shell'\n",
       "unknown variant `Shell`, expected `harness` or `shell`",
       "unknown variant `Shell`, expected `harness` or `shell`", "adapter.kind"},
      {"[adapter]\nname = 'a'\nversion = 1\n", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string", "adapter.version"},
      {"[adapter]\nname = 'a'\nhost_binaries = 'x'\n",
       "invalid type: string \"x\", expected a sequence",
       "invalid type: string \"x\", expected a sequence"},
      {"adapter = ['a']\n", "invalid length 2, expected struct Adapter with 7 elements",
       "invalid length 2, expected struct Adapter with 7 elements"},
      {"adapter = []\n", "invalid length 0, expected struct Adapter with 7 elements",
       "invalid length 0, expected struct Adapter with 7 elements"},
      {"adapter = " + dt + "\n", "invalid type: datetime `" + dt + "`, expected struct Adapter",
       "invalid type: string \"" + dt + "\", expected struct Adapter", "adapter"},
      {"adapter = ['a', 'harness', '1', '0', [], 'b', [], 'extra']\n", "",
       "invalid length 8, expected fewer elements in array"},
      // update
      {adapter_line + "[update]\nAvenue = 'delegated'\n", "missing field `avenue`",
       "missing field `avenue`"},
      {adapter_line + "[update]\navenue = 'github'\n",
       "unknown variant `github`, expected one of `delegated`, `file_pull`, `gh_release`",
       "unknown variant `github`, expected one of `delegated`, `file_pull`, `gh_release`"},
      {adapter_line + "[update]\navenue = 'delegated'\nself_verifies = 'yes'\n",
       "invalid type: string \"yes\", expected a boolean",
       "invalid type: string \"yes\", expected a boolean"},
      {adapter_line + "update = []\n", "invalid length 0, expected struct Update with 9 elements",
       "invalid length 0, expected struct Update with 9 elements"},
      {adapter_line + "update = 5\n", "invalid type: integer `5`, expected struct Update",
       "invalid type: integer `5`, expected struct Update"},
      // digest: the first failing key in the path's order
      {adapter_line + "[digest]\nwindow_turns = -1\nextractor = 5\n",
       "invalid value: integer `-1`, expected u64", "invalid type: integer `5`, expected a string",
       "digest.window_turns"},
      {adapter_line + "[digest]\nextractor = 'x'\narg_truncation = '25'\n",
       "invalid type: string \"25\", expected u64", "invalid type: string \"25\", expected u64"},
      {adapter_line + "digest = 'cmd'\n", "invalid type: string \"cmd\", expected struct Digest",
       "invalid type: string \"cmd\", expected struct Digest"},
      {adapter_line + "digest = {}\n", "missing field `extractor`", "missing field `extractor`"},
      {adapter_line + "digest = []\n", "invalid length 0, expected struct Digest with 5 elements",
       "invalid length 0, expected struct Digest with 5 elements"},
      {adapter_line + "digest = " + dt + "\n",
       "invalid type: datetime `" + dt + "`, expected struct Digest",
       "invalid type: string \"" + dt + "\", expected struct Digest"},
      // history
      {adapter_line + "[history]\nstrategy = 'locate-normalize'\n",
       "unknown variant `locate-normalize`, expected one of `fetcher`, `locate_normalize`, "
       "`native`",
       "unknown variant `locate-normalize`, expected one of `fetcher`, `locate_normalize`, "
       "`native`"},
      {adapter_line + "history = []\n", "invalid length 0, expected struct History with 4 elements",
       "invalid length 0, expected struct History with 4 elements"},
      // env
      {adapter_line + "[env.EDITOR]\ndirection = 'write'\n",
       "unknown variant `write`, expected `inject` or `read`",
       "unknown variant `write`, expected `inject` or `read`", "env.EDITOR.direction"},
      {adapter_line + "[env]\nB = 5\n", "invalid type: integer `5`, expected struct EnvVar",
       "invalid type: integer `5`, expected struct EnvVar", "env.B"},
      {adapter_line + "[env]\nB = []\n", "invalid length 0, expected struct EnvVar with 3 elements",
       "invalid length 0, expected struct EnvVar with 3 elements"},
      {adapter_line + "env = " + dt + "\n", "invalid type: datetime `" + dt + "`, expected a map",
       "invalid type: string \"" + dt + "\", expected a map"},
      // identity
      {adapter_line + "[identity]\nsession_id_source = 'uuid'\n",
       "unknown variant `uuid`, expected `post_spawn` or `uuid_inject`",
       "unknown variant `uuid`, expected `post_spawn` or `uuid_inject`"},
      {adapter_line + "identity = 5\n", "invalid type: integer `5`, expected struct Identity",
       "invalid type: integer `5`, expected struct Identity"},
      // inject
      {adapter_line + "[inject]\nactivity = 'pty'\n",
       "invalid type: string \"pty\", expected a sequence",
       "invalid type: string \"pty\", expected a sequence"},
      {adapter_line + "[inject]\nidle = ['pty', 'PTY']\n",
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`",
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`", "inject.idle[1]"},
      {adapter_line + "inject = " + dt + "\n",
       "invalid type: datetime `" + dt + "`, expected struct Inject",
       "invalid type: string \"" + dt + "\", expected struct Inject"},
      // message-idle-translation-binary
      {adapter_line + "[message-idle-translation-binary]\nPath = 'x'\n", "missing field `path`",
       "missing field `path`"},
      {adapter_line + "message-idle-translation-binary = []\n",
       "invalid length 0, expected struct IdleTranslationBinary with 1 element",
       "invalid length 0, expected struct IdleTranslationBinary with 1 element"},
      // hints and hooks
      {adapter_line + "[[hints]]\ntext = 'ok'\n[[hints]]\nkeywords = ['k']\nregex = true\n",
       "missing field `text`", "missing field `text`", "hints[1]"},
      {adapter_line + "hints = [[['k']]]\n",
       "invalid length 1, expected struct Hint with 3 elements",
       "invalid length 1, expected struct Hint with 3 elements"},
      {adapter_line + "[hooks.h]\nreads = []\n", "missing field `fires`", "missing field `fires`"},
      {adapter_line + "[hooks.h]\nfires = 1\ncan_inject = 'x'\n",
       "invalid type: integer `1`, expected a string",
       "invalid type: string \"x\", expected a boolean", "hooks.h.fires"},
      {adapter_line + "hooks = []\n", "invalid type: sequence, expected a map",
       "invalid type: sequence, expected a map"},
      // shell
      {adapter_line + "[shell]\nSpawn = 'x'\n", "missing field `spawn`", "missing field `spawn`"},
      {adapter_line + "[shell]\nspawn = 's'\nclose_timeout_ms = -1\n",
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {adapter_line + "[shell]\nspawn = 's'\nclose_timeout_ms = 1.5\n",
       "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected u64"},
      {adapter_line + "[shell]\nspawn = 's'\nmax_instances_per_owner = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {adapter_line + "[shell]\nspawn = 's'\nephemeral = 'true'\n",
       "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean"},
      {adapter_line + "[shell]\nspawn = 's'\nbroadcast = 'same_node'\n",
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`",
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
      {adapter_line + "[shell]\nspawn = 's'\nover_cap = 'Approve'\n",
       "unknown variant `Approve`, expected `reject` or `approve`",
       "unknown variant `Approve`, expected `reject` or `approve`"},
      {adapter_line + "[shell]\nspawn = 's'\nrequire_approval = 2\n", "wanted string or table",
       "invalid type: unit variant, expected string only"},
      {adapter_line + "[shell]\nspawn = 's'\nrequire_approval = { always = [1] }\n",
       "expected empty table", "expected empty array"},
      {adapter_line + "[shell]\nspawn = 's'\nrequire_approval = { always = 's' }\n",
       "expected table, found string", "expected table, found string"},
      {adapter_line + "shell = []\n", "invalid length 0, expected struct Shell with 16 elements",
       "invalid length 0, expected struct Shell with 16 elements"},
      {adapter_line + "shell = ['s', false, 'none', 'http', 'p', 1, false, 'w', false, 'none', 1, "
                      "'reject', {}, {}, {}, {}, 'extra']\n",
       "", "invalid length 17, expected fewer elements in array"},
      {adapter_line + "shell = 's'\n", "invalid type: string \"s\", expected struct Shell",
       "invalid type: string \"s\", expected struct Shell"},
      {adapter_line + "[shell]\nspawn = 's'\ncapabilities = { x = 'on' }\n",
       "invalid type: string \"on\", expected struct ShellCapability",
       "invalid type: string \"on\", expected struct ShellCapability", "shell.capabilities.x"},
      {adapter_line + "[shell]\nspawn = 's'\ncapabilities = { x = " + dt + " }\n",
       "invalid type: datetime `" + dt + "`, expected struct ShellCapability",
       "invalid type: string \"" + dt + "\", expected struct ShellCapability"},
      {adapter_line + "[shell]\nspawn = 's'\ncapabilities = { x = [['-v'], 'always', 'k', 1] }\n",
       "", "invalid length 4, expected fewer elements in array"},
      {adapter_line + "[shell]\nspawn = 's'\n[shell.sensory]\ntypes = ['a', 1]\n",
       "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string", "shell.sensory.types[1]"},
      {adapter_line + "[shell]\nspawn = 's'\ndrive = [['a'], ['b']]\n", "",
       "invalid length 2, expected fewer elements in array"},
      {adapter_line + "[shell]\nspawn = 's'\ntunnel = { enable = 'true' }\n",
       "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean"},
      {adapter_line + "[shell]\nspawn = 's'\ntunnel = " + dt + "\n",
       "invalid type: datetime `" + dt + "`, expected struct Tunnel",
       "invalid type: string \"" + dt + "\", expected struct Tunnel"},
      // session
      {adapter_line + "[session.self]\ncwd = 'x'\n", "missing field `command`",
       "missing field `command`", "session.self"},
      {adapter_line + "[session.self]\ndetach = 'x'\n",
       "invalid type: string \"x\", expected a boolean",
       "invalid type: string \"x\", expected a boolean"},
      {adapter_line + "[session.notif]\ncommand = 'c'\nenv_remove = [1]\n",
       "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {adapter_line + "session = ['a', 'b', 'c']\n",
       "invalid type: string \"c\", expected struct SessionRole",
       "invalid type: string \"c\", expected struct SessionRole", "session[2]"},
      {adapter_line + "session = { self = [] }\n",
       "invalid length 0, expected struct SessionRole with 6 elements",
       "invalid length 0, expected struct SessionRole with 6 elements"},
      {adapter_line + "session = 5\n", "invalid type: integer `5`, expected struct Session",
       "invalid type: integer `5`, expected struct Session"},
      {adapter_line + "session = " + dt + "\n",
       "invalid type: datetime `" + dt + "`, expected struct Session",
       "invalid type: string \"" + dt + "\", expected struct Session"},
      // raw tables
      {adapter_line + "profiles = 5\n", "invalid type: integer `5`, expected a map",
       "invalid type: integer `5`, expected a map"},
      {adapter_line + "strings = []\n", "invalid type: sequence, expected a map",
       "invalid type: sequence, expected a map"},
  };
  // Each case is read on both paths, and each path is checked against its own message.
  for (const auto& c : cases) {
    for (auto path : {toml_schema::ReadPath::document, toml_schema::ReadPath::value}) {
      const bool on_document = path == toml_schema::ReadPath::document;
      const std::string& expected = on_document ? c.document : c.value;
      auto got = read(c.text, path);
      // An empty message for this path means the text must read there without error.
      if (expected.empty()) {
        EXPECT_TRUE(got.has_value()) << c.text << (got ? "" : got.error().to_string());
        continue;
      }
      ASSERT_FALSE(got.has_value())
          << c.text << "\non the " << (on_document ? "document" : "value") << " path";
      EXPECT_EQ(got.error().message, expected)
          << c.text << "\non the " << (on_document ? "document" : "value") << " path";
      // Key paths are checked only on the document path, and only where the case gives one.
      if (on_document && !c.key.empty()) {
        EXPECT_EQ(got.error().key, c.key) << c.text;
      }
    }
  }
}

// The error's text carries the key path and a 1-based line and column from the manifest text.
TEST(ManifestRead, ParseErrorsCarryThePosition) {
  auto bad_type = parse_manifest("[adapter]\nname = 'a'\nversion = 1\n");
  ASSERT_FALSE(bad_type.has_value());
  const auto* parse = std::get_if<ManifestError::Parse>(&bad_type.error().value);
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->error.to_string(),
            "invalid type: integer `1`, expected a string (key `adapter.version`, manifest.toml "
            "line 3, column 11)");

  // Of two failures, the first in the text is reported, not the first in byte order; the same
  // from the text as from its parsed document, whose raw tables the text's reading moves out.
  const std::string two_bad = "[profiles.p]\nx = 1\n[adapter]\nversion = 1\nname = 2\n";
  auto first = parse_manifest(two_bad);
  ASSERT_FALSE(first.has_value());
  const auto& first_error = std::get<ManifestError::Parse>(first.error().value).error;
  EXPECT_EQ(first_error.key, "adapter.version");
  EXPECT_EQ(first_error.line, 4u);
  auto document = toml_schema::parse(two_bad, "manifest.toml");
  ASSERT_TRUE(document.has_value());
  // The error from the document path equals the text's error field for field, line included.
  EXPECT_EQ(deserialize_manifest(*document).error(), first_error);

  // A reading error comes before any check.
  auto both = parse_manifest("[adapter]\nname = ''\nversion = '1'\n");
  ASSERT_FALSE(both.has_value());
  // The missing field is reported as a Parse error, not a validation error.
  EXPECT_EQ(std::get<ManifestError::Parse>(both.error().value).error.message,
            "missing field `min_kav_core_version`");

  auto syntax = parse_manifest(adapter_line + "[adapter]\nname = 'b'\n");
  ASSERT_FALSE(syntax.has_value());
  const auto& error = std::get<ManifestError::Parse>(syntax.error().value).error;
  EXPECT_NE(error.message.find("adapter"), std::string::npos) << error.message;
  EXPECT_EQ(error.line, 2u);
}

// Reserves the final size up front, since the cases build strings of up to two million characters.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ManifestRead, DeepNestingIsAParseErrorBeforeTheParserRecurses) {
  // Each case counts the levels that its key parts, brackets or braces open.
  const std::string too_deep = "nested deeper than 32 levels";
  struct Case {
    std::string text;
    bool refused;  // false: left to the parser
  };
  // "a." 20000 times before a final "a" gives 20001 levels, and "a." 31 times gives 32, which is
  // at the limit and accepted. 32 brackets are accepted, and 100000 are refused. Twenty "{ b = ["
  // pairs inside an outer array reach 41 levels.
  const Case cases[] = {
      {"[" + repeated("a.", 20'000) + "a]\n", true},
      {"[" + repeated("a.", 1'000'000) + "a]\n", true},
      {"[[" + repeated("a.", 40) + "a]]\n", true},
      {repeated("a.", 40) + "a = 1\n", true},
      {"a = " + repeated("[", 100'000) + repeated("]", 100'000) + "\n", true},
      {"a = " + repeated("{b = ", 100'000) + "1" + repeated("}", 100'000) + "\n", true},
      {"a = [\n" + repeated("{ b = [", 20) + "1" + repeated("]}", 20) + "\n]\n", true},
      // At the limit, and brackets inside strings and comments, are the parser's to read.
      {"[" + repeated("a.", 31) + "a]\nk = 1\n", false},
      {repeated("a.", 31) + "a = 1\n", false},
      {"a = " + repeated("[", 32) + repeated("]", 32) + "\n", false},
      {"a = '" + repeated("[", 100) + "' # " + repeated("{", 100) + "\n", false},
  };
  // Connection threads load manifests: a small stack must be enough.
  kav::testing::run_on_small_stack(256 * 1024, [&] {
    // The refused cases reach a million levels, so the limit must be applied before any recursion
    // for them to pass on a 256 KiB stack.
    for (const auto& c : cases) {
      // Only the first 60 characters are shown in a message; some texts run to megabytes.
      const std::string shown = c.text.substr(0, 60);
      auto doc = toml_schema::parse(c.text, "manifest.toml");
      if (!c.refused) {
        EXPECT_TRUE(doc.has_value()) << shown << ": " << doc.error().to_string();
        continue;
      }
      ASSERT_FALSE(doc.has_value()) << shown;
      EXPECT_EQ(doc.error().message, too_deep) << shown;
      // parse_manifest gives the same refusal, wrapped as a Parse error.
      auto m = parse_manifest(c.text);
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(std::holds_alternative<ManifestError::Parse>(m.error().value));
    }
  });

  // A value built in memory is held to the same limit on both paths.
  toml::table deep;
  // Wraps the table holding x in 40 tables under key a; stored under adapter, it lies well past 32
  // levels without ever having been parsed.
  deep.insert("x", 1);
  for (int i = 0; i < 40; ++i) {
    toml::table outer;
    outer.insert("a", std::move(deep));
    deep = std::move(outer);
  }
  toml::table root;
  root.insert("adapter", std::move(deep));
  for (auto path : {toml_schema::ReadPath::document, toml_schema::ReadPath::value}) {
    auto m = path == toml_schema::ReadPath::document ? deserialize_manifest(root)
                                                     : deserialize_manifest_from_value(root);
    ASSERT_FALSE(m.has_value());
    // The deserializers apply the depth limit themselves, so a value built in memory cannot skip
    // it.
    EXPECT_EQ(m.error().message, too_deep);
  }
}

TEST(ManifestRead, NonAsciiOutsideStringsAndCommentsIsAParseError) {
  struct Case {
    std::string text;
    std::uint32_t line = 0;  // 0: accepted by the scan
    std::uint32_t column = 0;
  };
  // The reported column is that of the first non-ASCII byte, counted from 1: in "a = 1" followed
  // by the character, it is 6.
  const Case cases[] = {
      {"\xce\xbf", 1, 1},                   // U+03BF, in U+00A1-U+0499
      {"a = 1\xc3\xa9\n", 1, 6},            // U+00E9
      {"a = 1\nb = \xe3\x80\x81\n", 2, 5},  // U+3001, in U+2C5E-U+3057
      {"a = \xef\xad\x90\n", 1, 5},         // U+FB50, in U+FB26-U+FEFE
      {"[t\xc3\xa9]\n", 1, 3},              // a bare key is ASCII
      {"a = [1,\n  \xce\xbf]\n", 2, 3},
      {"a = 'x' \xce\xbf\n", 1, 9},
      // Inside strings of every kind and inside comments it is the parser's to read.
      {"# \xce\xbf\na = \"\xce\xbf\" # \xe3\x80\x81\n", 0, 0},
      {"\"\xce\xbf\" = 1\n['\xce\xbe']\nb = '\xce\xbf'\n", 0, 0},
      {"a = \"\"\"\n\xce\xbf\\\"\"\"\xce\xbf\"\"\"\"\nb = '''\xce\xbf''''\n", 0, 0},
  };
  for (const auto& c : cases) {
    auto doc = toml_schema::parse(c.text, "manifest.toml");
    // A line of 0 marks text that the scan must accept and leave to the parser.
    if (c.line == 0) {
      EXPECT_TRUE(doc.has_value()) << c.text << ": " << doc.error().to_string();
      continue;
    }
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().to_string(),
              "non-ASCII character outside a string or comment (manifest.toml line " +
                  std::to_string(c.line) + ", column " + std::to_string(c.column) + ")")
        << c.text;
  }
}

TEST(ManifestRead, ErrorDebugForm) {
  EXPECT_EQ(wrap_validation_error("a \"q\" \\").to_string(), "Validation(\"a \\\"q\\\" \\\\\")");
  EXPECT_EQ(ManifestError{ManifestError::UnknownProfile{"p"}}.to_string(), "UnknownProfile(\"p\")");
  // Optional fields print as Some(...) around their values, and an empty key prints as "".
  EXPECT_EQ(convert_parse_error(TomlError{.message = "missing field `adapter`",
                                          .source = "manifest.toml",
                                          .line = 1,
                                          .column = 1})
                .to_string(),
            "Parse(TomlError { message: \"missing field `adapter`\", key: \"\", source: "
            "Some(\"manifest.toml\"), line: Some(1), column: Some(1) })");
}

}  // namespace
}  // namespace kav::manifest
