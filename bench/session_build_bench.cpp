// Building a session's digest, against the bare work it cannot avoid.
//
// From the log: project_session of a session whose 10,000-line digest.log is its only source (no
// [digest] table), against reading that file once and calling parse_record_line on every line
// (target ratio <= 1.2). Live: project_session of a session whose adapter's extractor copies its
// input, with one run in its chain, against a bare run_command of the same extractor on the same
// transcript bytes (target ratio <= 1.3). Timed by alternating rounds.
//
// Then the peak memory (VmHWM, reset before each) of one build of hostile inputs at their caps:
// digest.log of the shortest records, of the shortest contexts and of one huge record; a long
// transcript through an extractor that copies its lines, once and over a chain of five runs; a
// large sessions.log. `bench_session_build_bench peak [case]` runs only those, or one of them,
// so that /usr/bin/time can measure it alone.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "daemon/live_source.hpp"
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

// ---- worst-case peaks ----

constexpr std::size_t MiB = std::size_t{1} << 20;

// `line` repeated to about `bytes`, written a chunk at a time so that making the file costs no
// memory of note.
void write_repeated(const fs::path& path, const std::string& line, std::size_t bytes,
                    const std::string& head = "") {
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::string chunk;
  while (chunk.size() + line.size() <= MiB) chunk += line;
  std::size_t written = head.size();
  while (written + chunk.size() <= bytes) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    written += chunk.size();
  }
  while (written + line.size() <= bytes) {
    out << line;
    written += line.size();
  }
}

// The process's peak resident memory since the last reset, in kB (Linux); 0 when unknown.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct PeakCase {
  const char* name;
  const char* what;
  // Writes the session "peak" (and what it needs) into the home; gives the request's override.
  std::function<kav::daemon::DigestOverride(const fs::path& root, const fs::path& folder)> setup;
};

const kav::daemon::DigestOverride all_turns{kav::term::ProjectionOptions::no_window, std::nullopt,
                                            std::nullopt};

// info.json naming the adapter `name`, whose [digest] table runs `extractor` on `source`.
void live_adapter(const fs::path& root, const fs::path& folder, const std::string& name,
                  const std::string& extractor_command, const std::string& source) {
  const auto dir = root / ("adapter-" + name);
  fs::create_directories(dir);
  write_file(dir / "manifest.toml",
             "[adapter]\nname = \"" + name +
                 "\"\nkind = \"harness\"\nversion = \"1\"\nmin_kav_core_version = \"0\"\n\n"
                 "[digest]\nextractor = '" +
                 extractor_command + "'\nsource = '" + source + "'\n");
  (void)kav::registry::register_adapter(kav::store::adapters_dir(), dir, 1000);
  kav::store::InfoJson info("peak", "2024-05-01T00:00:00Z", 1, "run-1", "running");
  info.adapter = name;
  (void)kav::store::write_info(folder, info);
}

const std::string tiny_record = "[\"input\"]\n";

std::vector<PeakCase> peak_cases() {
  return {
      {"log64", "digest.log of [\"input\"] lines, 64 MiB",
       [](const fs::path&, const fs::path& folder) {
         write_repeated(folder / "digest.log", tiny_record, 64 * MiB);
         return kav::daemon::DigestOverride{};
       }},
      {"log256", "digest.log of [\"input\"] lines, at its cap",
       [](const fs::path&, const fs::path& folder) {
         write_repeated(folder / "digest.log", tiny_record, kav::daemon::max_digest_log_bytes);
         return kav::daemon::DigestOverride{};
       }},
      {"log256-all", "the same, every turn asked for",
       [](const fs::path&, const fs::path& folder) {
         write_repeated(folder / "digest.log", tiny_record, kav::daemon::max_digest_log_bytes);
         return all_turns;
       }},
      {"contexts-all", "digest.log of the shortest contexts, at its cap, every turn",
       [](const fs::path&, const fs::path& folder) {
         write_repeated(folder / "digest.log", "{\"context_kind\":\"\"}\n",
                        kav::daemon::max_digest_log_bytes);
         return all_turns;
       }},
      {"one-line", "digest.log of one record as long as its cap",
       [](const fs::path&, const fs::path& folder) {
         const std::string head = "{\"role\":\"agent\",\"text\":\"";
         const std::size_t body = kav::daemon::max_digest_log_bytes - head.size() - 3;
         write_repeated(folder / "digest.log", "\\n", body, head);
         std::ofstream(folder / "digest.log", std::ios::app) << "\"}\n";
         return all_turns;
       }},
      {"grep64", "64 MiB transcript through grep -a .",
       [](const fs::path& root, const fs::path& folder) {
         write_repeated(root / "transcript.jsonl", tiny_record, 64 * MiB);
         live_adapter(root, folder, "grep", "grep -a .", text_of(root / "transcript.jsonl"));
         return kav::daemon::DigestOverride{};
       }},
      {"chain-all",
       "five runs, each a transcript at its cap giving 64 MiB of records; digest.log of "
       "contexts at its cap; every turn",
       [](const fs::path& root, const fs::path& folder) {
         write_repeated(root / "transcript.jsonl", tiny_record, kav::daemon::max_transcript_bytes);
         std::string log;
         for (int i = 1; i <= 5; ++i) {
           log += "{\"ts\":\"t" + std::to_string(i) + "\",\"session_id\":\"s" + std::to_string(i) +
                  "\",\"trigger\":\"clear\"}\n";
         }
         write_file(folder / "sessions.log", log);
         write_repeated(folder / "digest.log", "{\"context_kind\":\"\"}\n",
                        kav::daemon::max_digest_log_bytes);
         live_adapter(root, folder, "head",
                      "head -c " + std::to_string(64 * MiB - 1024) + " -- {source}",
                      text_of(root / "transcript.jsonl"));
         return all_turns;
       }},
      {"sessions256", "sessions.log of 256 MiB",
       [](const fs::path& root, const fs::path& folder) {
         write_repeated(folder / "sessions.log",
                        "{\"ts\":\"2024-05-01T00:00:00Z\",\"session_id\":\"run\",\"trigger\":"
                        "\"clear\"}\n",
                        256 * MiB);
         // The runs find no transcript: only reading the log counts.
         live_adapter(root, folder, "absent", "cat", text_of(root / "absent.jsonl"));
         return kav::daemon::DigestOverride{};
       }},
  };
}

// Runs the named case (all when empty) in a home of its own; false when a case was not found.
bool run_peaks(const std::string& only) {
  bool found = false;
  std::printf("peak memory of one build (VmHWM, reset before it):\n");
  for (const auto& c : peak_cases()) {
    if (!only.empty() && only != c.name) continue;
    found = true;
    const fs::path root =
        fs::temp_directory_path() / ("kav-peak-" + std::to_string(std::random_device{}()));
    if (!kav::platform::set_env("KAV_HOME", text_of(root))) return false;
    const auto folder = kav::store::session_dir("peak");
    fs::create_directories(folder);
    const auto over = c.setup(root, folder);
    reset_peak();
    const long before = peak_kb();
    const auto start = std::chrono::steady_clock::now();
    const auto digest = kav::daemon::project_session("peak", over);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = peak_kb();
    std::printf("  %-13s %6ld MB peak (%ld MB at start) %6.1f s  %zu turns  %s\n", c.name,
                peak / 1000, before / 1000, seconds, digest.turns.size(), c.what);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "peak") == 0) {
    return run_peaks(argc > 2 ? argv[2] : "") ? 0 : 1;
  }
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
  std::printf("\n");
  return run_peaks("") ? 0 : 1;
}
