// Building a session's digest, against the bare work it cannot avoid.
//
// From the log: project_session of a session whose 10,000-line digest.log is its only source (no
// [digest] table), against reading that file once and calling parse_record_line on every line
// (target ratio <= 1.2). Live: project_session of a session whose adapter's extractor copies its
// input, with one run in its chain, against a bare run_command of the same extractor on the same
// transcript bytes (target ratio <= 1.3). Timed by alternating rounds.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon/session_build.hpp"
#include "platform/env.hpp"
#include "registry/command_runner.hpp"
#include "registry/registry.hpp"
#include "rounds.hpp"
#include "store/home.hpp"
#include "store/info.hpp"
#include "term/records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int log_lines = 10'000;
// The live build parses every line the extractor writes (about 1.5 us for a line of 230 bytes
// here), so its ratio grows with the transcript: 50 lines stand for a short session.
constexpr int transcript_lines = 50;
constexpr const char* extractor = "cat";

const char* const words[] = {
    "the",    "file",   "function",  "returns",        "error",      "value",  "test",  "build",
    "config", "module", "parser",    "should",         "handle",     "empty",  "input", "when",
    "read",   "line",   "caf\u00e9", "\\\"quoted\\\"", "path\\\\to", "digest", "window"};
const char* const tools[] = {"Read", "Write", "Edit", "Bash", "Grep"};

// Transcript lines of every kind, with timestamps, and an occasional context line.
std::vector<std::string> make_lines(int count, bool with_contexts) {
  std::mt19937_64 rng(7);
  const auto sentence = [&](std::size_t min_chars, std::size_t max_chars) {
    const std::size_t want = min_chars + rng() % (max_chars - min_chars);
    std::string out;
    while (out.size() < want) {
      if (!out.empty()) out += rng() % 12 == 0 ? ".\\n" : " ";
      out += words[rng() % std::size(words)];
    }
    return out;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2024-05-01T%02d:%02d:%02d.%03dZ", i / 3600 % 24, i / 60 % 60,
                  i % 60, i % 1000);
    const auto kind = rng() % 20;
    if (with_contexts && kind == 0) {
      lines.push_back("{\"context_kind\":\"compaction\",\"body\":\"" + sentence(50, 200) +
                      "\",\"ts\":\"" + ts + "\"}");
    } else if (kind < 4) {
      lines.push_back("{\"role\":\"input\",\"text\":\"" + sentence(40, 300) + "\",\"ts\":\"" + ts +
                      "\"}");
    } else if (kind < 10) {
      lines.push_back("{\"role\":\"agent\",\"text\":\"" + sentence(100, 500) + "\",\"ts\":\"" + ts +
                      "\"}");
    } else {
      lines.push_back(std::string("{\"role\":\"tool\",\"tool\":{\"name\":\"") +
                      tools[rng() % std::size(tools)] + "\",\"arg\":\"" + sentence(10, 120) +
                      "\"},\"ts\":\"" + ts + "\"}");
    }
  }
  return lines;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The whole file in one read into a buffer of its size.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string text_of(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A home with the two sessions, removed at the end.
struct Home {
  fs::path root =
      fs::temp_directory_path() / ("kav-bench-" + std::to_string(std::random_device{}()));
  fs::path log_path;
  fs::path transcript_path;
  std::string transcript;
  bool ready = false;

  Home() {
    if (!kav::platform::set_env("KAV_HOME", text_of(root))) return;
    const auto logged = kav::store::session_dir("logged");
    const auto live = kav::store::session_dir("live");
    fs::create_directories(logged);
    fs::create_directories(live);
    log_path = logged / "digest.log";
    write_file(log_path, joined(make_lines(log_lines, true)));

    transcript_path = root / "transcript.jsonl";
    transcript = joined(make_lines(transcript_lines, false));
    write_file(transcript_path, transcript);
    const auto source = root / "adapter";
    fs::create_directories(source);
    write_file(source / "manifest.toml",
               "[adapter]\nname = \"bench\"\nkind = \"harness\"\nversion = \"1\"\n"
               "min_kav_core_version = \"0\"\n\n[digest]\nextractor = '" +
                   std::string(extractor) + "'\nsource = '" + text_of(transcript_path) + "'\n");
    (void)kav::registry::register_adapter(kav::store::adapters_dir(), source, 1000);
    kav::store::InfoJson info("live", "2024-05-01T00:00:00Z", 1, "run-1", "running");
    info.adapter = "bench";
    ready = static_cast<bool>(kav::store::write_info(live, info));
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

std::size_t bare_log_read() {
  const std::string text = read_file(home().log_path);
  std::size_t parsed = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (kav::term::parse_record_line(rest.substr(0, end))) ++parsed;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return parsed;
}

std::size_t bare_run() {
  auto output = kav::registry::run_command(extractor, {}, 30s, home().transcript);
  return output && output->success() ? output->stdout_text.size() : 0;
}

std::size_t build(const char* session) {
  return kav::daemon::project_session(session, {}).turns.size();
}

}  // namespace

int main() {
  if (!home().ready) {
    std::fprintf(stderr, "could not set up the benchmark's home folder\n");
    return 1;
  }
  constexpr int rounds = 300;
  bool failed = false;
  auto [bare, ours] = kav::bench::alternating_medians(
      rounds, [&] { failed |= bare_log_read() == 0; }, [&] { failed |= build("logged") == 0; });
  std::printf("digest.log of %d lines, no [digest] table, medians of %d alternating runs:\n",
              log_lines, rounds);
  kav::bench::print_comparison("read + parse_record_line", bare, "project_session", ours, 1.2);

  std::tie(bare, ours) = kav::bench::alternating_medians(
      rounds, [&] { failed |= bare_run() == 0; }, [&] { failed |= build("live") == 0; });
  std::printf("\nlive, one run of the extractor, medians of %d alternating runs:\n", rounds);
  kav::bench::print_comparison("run_command", bare, "project_session", ours, 1.3);
  if (failed) {
    std::printf("a run failed\n");
    return 1;
  }
  return 0;
}
