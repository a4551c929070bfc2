// Reading transcript lines and projecting them, against a bare DOM parse of the same lines.
//
// The corpus is about 50 MB of generated transcript lines: user inputs, agent messages of a few
// hundred characters, tool uses with arguments of every length, and some context lines. Reported
// beside Google Benchmark's own table: the MB/s of parse_record_line and of nlohmann::json::parse
// over every line, their ratio (target >= 1.0), and how many times faster project folds the
// parsed items than the lines are parsed (target >= 10).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/json_schema.hpp"
#include "support.hpp"
#include "term/projection.hpp"
#include "term/records.hpp"

namespace {

using kav::term::ProjectionOptions;
using kav::term::TranscriptItem;

constexpr std::size_t target_bytes = 50'000'000;

const char* const words[] = {
    "the",        "file",       "function", "returns",
    "error",      "value",      "test",     "build",
    "config",     "module",     "parser",   "should",
    "handle",     "empty",      "input",    "when",
    "we",         "read",       "line",     "from",
    "disk",       "and",        "then",     "check",
    "whether",    "it",         "matches",  "schema",
    "output",     "cache",      "thread",   "lock",
    "session",    "transcript", "digest",   "window",
    "turn",       "tool",       "sprint",   "argument",
    "caf\u00e9",  "na\u00efve", "\u2192",   "r\u00e9sum\u00e9",
    "\"quoted\"", "path\\to",   "x=1;",
};
const char* const tools[] = {"Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch"};

class Corpus {
 public:
  Corpus() : rng_(2024) {
    while (bytes_ < target_bytes) add_turn();
  }

  std::vector<std::string> lines;
  std::size_t bytes_ = 0;

 private:
  std::string sentence(std::size_t min_chars, std::size_t max_chars) {
    const std::size_t want = std::uniform_int_distribution<std::size_t>(min_chars, max_chars)(rng_);
    std::string out;
    while (out.size() < want) {
      if (!out.empty()) out += (rng_() % 12 == 0) ? ".\n" : " ";
      out += words[rng_() % std::size(words)];
    }
    return out;
  }

  std::string timestamp() {
    clock_ms_ += 1 + rng_() % 4000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-05-01T%02u:%02u:%02u.%03uZ",
                  static_cast<unsigned>(clock_ms_ / 3'600'000 % 24),
                  static_cast<unsigned>(clock_ms_ / 60'000 % 60),
                  static_cast<unsigned>(clock_ms_ / 1000 % 60),
                  static_cast<unsigned>(clock_ms_ % 1000));
    return buf;
  }

  std::string tool_arg() {
    switch (rng_() % 4) {
      case 0:
        return "src/" + std::string(words[rng_() % std::size(words)]) + "/mod.rs";
      case 1:
        return "cargo test -p kav-" + std::string(words[rng_() % std::size(words)]);
      case 2:
        return "  " + sentence(20, 80) + "  ";
      default:
        return sentence(200, 2000);  // a file body or a patch
    }
  }

  void push(const nlohmann::ordered_json& line) {
    lines.push_back(line.dump());
    bytes_ += lines.back().size();
  }

  void add_turn() {
    push({{"role", "input"}, {"text", sentence(40, 300)}, {"ts", timestamp()}});
    const int steps = 2 + static_cast<int>(rng_() % 12);
    for (int i = 0; i < steps; ++i) {
      const auto kind = rng_() % 20;
      if (kind < 7) {
        push({{"role", "agent"}, {"text", sentence(150, 600)}, {"ts", timestamp()}});
      } else if (kind < 19) {
        push({{"role", "tool"},
              {"tool", {{"name", tools[rng_() % std::size(tools)]}, {"arg", tool_arg()}}},
              {"ts", timestamp()}});
      } else {
        push({{"context_kind", "compaction"}, {"body", sentence(50, 200)}, {"ts", timestamp()}});
      }
    }
  }

  std::mt19937_64 rng_;
  std::uint64_t clock_ms_ = 0;
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// The items the daemon would hand to project: context lines first, the rest as records.
const std::vector<TranscriptItem>& items() {
  static const std::vector<TranscriptItem> parsed = [] {
    std::vector<TranscriptItem> out;
    for (const auto& line : corpus().lines) {
      if (auto context = kav::term::parse_context_line(line)) {
        out.push_back(TranscriptItem::from_context(std::move(*context)));
      } else if (auto record = kav::term::parse_record_line(line)) {
        out.push_back(TranscriptItem{std::move(*record)});
      }
    }
    return out;
  }();
  return parsed;
}

void BM_ParseRecordLine(benchmark::State& state) {
  const auto& lines = corpus().lines;
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(kav::term::parse_record_line(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes_));
}

void BM_BareJsonParse(benchmark::State& state) {
  const auto& lines = corpus().lines;
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes_));
}

void BM_Project(benchmark::State& state, ProjectionOptions options) {
  const auto& all = items();
  for (auto _ : state) benchmark::DoNotOptimize(kav::term::project(all, options));
  state.counters["items"] = static_cast<double>(all.size());
}

// Keeps each benchmark's seconds per iteration for the closing summary: the fastest repetition,
// which is the one least disturbed by other work on the machine.

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::printf("corpus: %zu lines, %.1f MB; %zu items to project\n", corpus().lines.size(),
              static_cast<double>(corpus().bytes_) / 1e6, items().size());
  ProjectionOptions no_window;
  no_window.window_turns = ProjectionOptions::no_window;
  benchmark::RegisterBenchmark("parse_record_line", BM_ParseRecordLine)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("nlohmann_json_parse", BM_BareJsonParse)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("project/default", BM_Project, ProjectionOptions{})
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(3);
  benchmark::RegisterBenchmark("project/no_window", BM_Project, no_window)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3);

  kav::bench::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& s = reporter.seconds;
  const auto mb = static_cast<double>(corpus().bytes_) / 1e6;
  if (s.contains("parse_record_line") && s.contains("nlohmann_json_parse")) {
    const double ours = mb / s.at("parse_record_line");
    const double bare = mb / s.at("nlohmann_json_parse");
    std::printf("\nparse_record_line   %8.1f MB/s\nnlohmann::json::parse %6.1f MB/s\n", ours, bare);
    std::printf("ratio               %8.2f (target >= 1.0)\n", ours / bare);
  }
  for (const char* name : {"project/default", "project/no_window"}) {
    if (s.contains("parse_record_line") && s.contains(name)) {
      std::printf("%-19s %8.3f ms, %.0fx faster than parsing (target >= 10)\n", name,
                  s.at(name) * 1e3, s.at("parse_record_line") / s.at(name));
    }
  }
  return 0;
}
