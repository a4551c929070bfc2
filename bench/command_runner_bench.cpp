// Running a trivial child through run_command, against a bare spawn-and-wait of the same child.
//
// Both start the same program the same way (bare name, standard streams on pipes); the runner
// adds template expansion, its two pipe readers and the wait with a deadline. Reported beside
// Google Benchmark's own table: the ratio of the two (target <= 1.2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "registry/command_runner.hpp"

namespace {

constexpr const char* child_program = "true";

void BM_BareSpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    auto child = kav::platform::spawn(kav::platform::ProcessSpec{child_program, {}, false});
    if (!child) {
      state.SkipWithError(child.error().to_string().c_str());
      break;
    }
    auto status = child->wait();
    if (!status || status->code != 0) {
      state.SkipWithError("the child failed");
      break;
    }
  }
}

void BM_RunCommand(benchmark::State& state) {
  const kav::registry::PlaceholderMap values;
  for (auto _ : state) {
    auto output = kav::registry::run_command(child_program, values, std::chrono::seconds(30));
    if (!output || !output->success()) {
      state.SkipWithError("the run failed");
      break;
    }
  }
}

// Keeps each benchmark's seconds per iteration for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        seconds[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  benchmark::RegisterBenchmark("bare_spawn_and_wait", BM_BareSpawnAndWait)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("run_command", BM_RunCommand)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->MinTime(2.0);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& s = reporter.seconds;
  if (s.contains("bare_spawn_and_wait") && s.contains("run_command")) {
    const double bare = s.at("bare_spawn_and_wait");
    const double ours = s.at("run_command");
    std::printf("\nbare spawn and wait %8.1f us\nrun_command         %8.1f us\n", bare * 1e6,
                ours * 1e6);
    std::printf("ratio               %8.3f (target <= 1.2)\n", ours / bare);
  }
  return 0;
}
