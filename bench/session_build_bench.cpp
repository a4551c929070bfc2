// Building a session's digest, against the bare work it cannot avoid.
//
// From the log: project_session of a session whose 10,000-line digest.log is its only source (no
// [digest] table), against reading that file once and calling parse_record_line on every line
// (target ratio <= 1.2). Live: project_session of a session whose adapter's extractor copies its
// input, with one run in its chain, against a bare run_command of the same extractor on the same
// transcript bytes (target ratio <= 1.3). Both ratios come from Google Benchmark's table and
// from the medians of alternating runs, which hold steady when the machine's load drifts.

#include <benchmark/benchmark.h>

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
#include "store/home.hpp"
#include "store/info.hpp"
#include "support.hpp"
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

void BM_BareLogRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_log_read());
}
void BM_LogSession(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build("logged"));
}
void BM_BareRun(benchmark::State& state) {
  kav::bench::run_steps(
      state, [] { return bare_run() != 0; }, "the extractor failed");
}
void BM_LiveSession(benchmark::State& state) {
  kav::bench::run_steps(
      state, [] { return build("live") != 0; }, "the live build gave no turns");
}

void report(const char* what, double bare, double ours, double target) {
  std::printf("%-34s bare %9.1f us, project_session %9.1f us, ratio %6.3f (target <= %.1f)\n", what,
              bare * 1e6, ours * 1e6, ours / bare, target);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!home().ready) {
    std::fprintf(stderr, "could not set up the benchmark's home folder\n");
    return 1;
  }
  std::printf("digest.log: %d lines, %zu bytes; transcript: %d lines, %zu bytes\n", log_lines,
              static_cast<std::size_t>(fs::file_size(home().log_path)), transcript_lines,
              home().transcript.size());

  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  for (const Entry& e :
       {Entry{"bare_log_read", BM_BareLogRead}, Entry{"log_session", BM_LogSession},
        Entry{"bare_run_command", BM_BareRun}, Entry{"live_session", BM_LiveSession}}) {
    benchmark::RegisterBenchmark(e.name, e.fn)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(1.0)
        ->Repetitions(3);
  }
  kav::bench::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& s = reporter.seconds;
  std::printf("\nfastest repetitions:\n");
  if (s.contains("bare_log_read") && s.contains("log_session")) {
    report("digest.log, no [digest] table", s.at("bare_log_read"), s.at("log_session"), 1.2);
  }
  if (s.contains("bare_run_command") && s.contains("live_session")) {
    report("live, one run of the extractor", s.at("bare_run_command"), s.at("live_session"), 1.3);
  }

  std::printf("\nalternating runs, medians of 200 each:\n");
  auto [bare, ours] = kav::bench::alternating_medians(
      200, [] { bare_log_read(); }, [] { build("logged"); });
  report("digest.log, no [digest] table", bare, ours, 1.2);
  std::tie(bare, ours) = kav::bench::alternating_medians(
      200, [] { bare_run(); }, [] { build("live"); });
  report("live, one run of the extractor", bare, ours, 1.3);
  return 0;
}
