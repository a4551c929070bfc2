// Running a trivial child through run_command, against a bare spawn-and-wait of the same child.
//
// Both start the same program the same way (bare name, standard streams on pipes); the runner
// adds template expansion, output capture and the wait with a deadline. Reported beside Google
// Benchmark's own table: the ratio of the two (target <= 1.2), and the same ratio from the
// medians of alternating runs, which holds steady when the machine's load drifts between the two
// benchmarks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "registry/command_runner.hpp"
#include "support.hpp"

namespace {

constexpr const char* child_program = "true";

bool bare_spawn_and_wait() {
  auto child = kav::platform::spawn(kav::platform::ProcessSpec{child_program, {}, false});
  if (!child) return false;
  auto status = child->wait();
  return status && status->code == 0;
}

bool run_command() {
  auto output = kav::registry::run_command(child_program, {}, std::chrono::seconds(30));
  return output && output->success();
}

void BM_BareSpawnAndWait(benchmark::State& state) {
  kav::bench::run_steps(state, bare_spawn_and_wait, "the child failed");
}

void BM_RunCommand(benchmark::State& state) {
  kav::bench::run_steps(state, run_command, "the run failed");
}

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

  kav::bench::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  kav::bench::report_ratios(
      reporter, "bare_spawn_and_wait", "run_command", 1.2, 300, [] { bare_spawn_and_wait(); },
      [] { run_command(); });
  return 0;
}
