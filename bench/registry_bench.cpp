// Loading a registered adapter with a full manifest and a user profile, against the work a load
// cannot avoid: reading the manifest and the profile file and parsing the manifest's text with
// the TOML library alone.
//
// load_adapter adds the record file, the schema reads, validation, and the profile overlay
// (the profile read over the manifest, which is validated again).
// Timed by alternating rounds; target: at most 1.5x the bare work.

#include <toml++/toml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/file_replace.hpp"
#include "registry/registry.hpp"
#include "rounds.hpp"

namespace {

// Every table of a shell adapter's manifest, shipped profiles and strings included.
const char* const kManifest = R"(
[adapter]
name = "full"
kind = "shell"
version = "1.2.3"
min_kav_core_version = "0.1"
hostable_types = ["terminal", "editor", "browser"]
shortcut_basename = "full"
host_binaries = ["full.exe", "full-helper.exe"]

[hooks.start]
fires = "on_start"
reads = ["env", "history"]
can_inject = true
[hooks.stop]
fires = "on_stop"

[session]
commune_dir = "commune"
[session.self]
command = "full --self {id}"
keys = ["a", "b"]
[session.resume]
command = "full --resume {session_id}"

[env.FULL_HOME]
direction = "inject"
value = "{home}"
[env.FULL_TOKEN]
direction = "read"

[history]
strategy = "locate_normalize"
locate_template = "{home}/sessions/{id}.jsonl"
normalize_command = "full normalize {source}"

[digest]
extractor = "full digest --stdin"
source = "{home}/sessions/{id}.jsonl"
window_turns = 5
arg_truncation = 40
sprint_collapse = true

[inject]
activity = ["pty", "http"]
idle = ["relay", "hook"]

[message-idle-translation-binary]
path = "C:\\full\\idle.exe"

[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "full"

[update]
avenue = "file_pull"
repo = "maker/full"
signing_key = "key"
path_regex = "full-.*\\.zip"
asset = "full.zip"

[shell]
spawn = "full-shell --serve"
ephemeral = false
broadcast = "subnet"
command_receipt = "http"
pre_close = "bye"
close_timeout_ms = 5000
persistent = true
wake_command = "full wake"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 4
over_cap = "reject"
sensory = { types = ["screen", "audio"] }
drive = { types = ["keyboard", "mouse"] }
tunnel = { enable = true, protocol = "tcp" }

[shell.capabilities.read]
args = ["--read"]
[shell.capabilities.write]
args = ["--write"]
require_approval = "always"
class_key = "fs"
[shell.capabilities.exec]
args = ["--exec", "--sandbox"]
require_approval = "remembered"

[profiles.strict.shell]
require_approval = "always"
[profiles.quiet.digest]
window_turns = 2

[strings]
greeting = "hello"
help = { file = "help.txt" }
[strings.errors]
timeout = "timed out"

[[hints]]
text = "Use --read for files"
keywords = ["read", "file"]
[[hints]]
text = "Writing needs approval"
regex = true
)";

// A user profile over the manifest's shell, digest and hints tables; load() succeeds only when the
// loaded manifest holds exactly one hint, which holds only if this file's single hint takes the
// place of the manifest's two.
const char* const kUserProfile = R"(
[shell]
require_approval = "always"
max_instances_per_owner = 2

[digest]
window_turns = 8

[[hints]]
text = "Only this hint"
)";

// A temporary folder holding an adapter's source, the registry root it is registered into, and a
// user profile beside the registered copy; the destructor removes all of it.
struct Fixture {
  std::filesystem::path folder;
  std::filesystem::path root;
  std::filesystem::path manifest;
  std::filesystem::path profile;

  Fixture() {
    std::random_device rd;
    // A random number in the folder's name keeps runs that overlap from sharing a folder.
    folder = std::filesystem::temp_directory_path() / ("kav-bench-" + std::to_string(rd()));
    const auto source = folder / "source";
    root = folder / "adapters";
    std::filesystem::create_directories(source / "strings");
    write(source / "manifest.toml", kManifest);
    // The manifest's strings table names help.txt as a file, so it is written beside the manifest
    // before registration.
    write(source / "strings" / "help.txt", "help");
    auto registered = kav::registry::register_adapter(root, source, 1000);
    if (!registered) {
      std::fprintf(stderr, "registration failed: %s\n", registered.error().to_string().c_str());
      std::exit(1);
    }
    // Both sides read the registered copy of the manifest, not the source, so they read the same
    // file.
    manifest = kav::registry::registry_manifest_path(root, "full");
    profile = kav::registry::user_profile_path(root, "full", "mine");
    // The profile's folder may not exist yet, and an ofstream does not create folders.
    std::filesystem::create_directories(profile.parent_path());
    write(profile, kUserProfile);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  static void write(const std::filesystem::path& path, const char* text) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

// Set in main before any round runs; both timed functions read their paths through it.
Fixture* fixture = nullptr;

constexpr std::size_t file_limit = std::size_t{16} << 20;

// Reads both files and parses the manifest with toml++ alone.
bool bare_read_and_parse() {
  // Both files are read under the same size limit load_adapter's own reads would face here, 16
  // MiB, far above their few KiB.
  auto text = kav::platform::read_file(fixture->manifest, file_limit);
  auto profile = kav::platform::read_file(fixture->profile, file_limit);
  if (!text || !profile) return false;
  toml::parse_result parsed = toml::parse(*text);
  // Only the manifest is parsed; the profile counts as read when it is not empty.
  return parsed && !profile->empty();
}

bool load() {
  // "full:mine" names the adapter and its profile, matching the "full" and "mine" used for the
  // profile's path.
  auto loaded = kav::registry::load_adapter(fixture->root, "full:mine");
  return loaded.has_value() && loaded->manifest.hints.size() == 1;
}

}  // namespace

int main() {
  Fixture setup;
  fixture = &setup;
  constexpr int rounds = 3000;
  bool failed = false;
  // Each round calls the bare work and then the load, so 3000 rounds make 6000 calls; a single
  // failure among them marks the whole run failed.
  const auto [bare, ours] = kav::bench::alternating_medians(
      rounds, [&] { failed |= !bare_read_and_parse(); }, [&] { failed |= !load(); });
  if (failed) {
    std::printf("reading, parsing or loading failed\n");
    return 1;
  }
  std::printf("medians of %d alternating runs:\n", rounds);
  // The ratio load_adapter / bare must be at most 1.5; a miss is printed but the returned flag is
  // ignored, so the exit status stays 0.
  kav::bench::print_comparison("read both files + toml::parse", bare, "load_adapter", ours, 1.5);
  return 0;
}
