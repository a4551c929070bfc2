#pragma once

// Google Benchmark helpers, for the programs that still use its table. The figures to go by come
// from alternating rounds (rounds.hpp).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rounds.hpp"

namespace kav::bench {

// The benchmark loop for a step that reports success: the first failure stops the benchmark with
// `what` as its error.
template <class Step>
void run_steps(benchmark::State& state, Step&& step, const char* what) {
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError(what);
      break;
    }
  }
}

// Prints the usual table and keeps, per benchmark, the fastest seconds per iteration of its runs,
// for the ratios a program prints after the table.
class SecondsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        const double per_iteration = run.real_accumulated_time / run.iterations;
        auto [it, fresh] = seconds.try_emplace(run.run_name.function_name, per_iteration);
        if (!fresh && per_iteration < it->second) it->second = per_iteration;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> seconds;
};

// Prints a baseline's and a measured operation's seconds per call in microseconds, and their
// ratio against its target.
inline void print_ratio(const std::string& baseline, double baseline_seconds,
                        const std::string& measured, double measured_seconds, double target) {
  std::printf("%-20s%8.1f us\n%-20s%8.1f us\n", baseline.c_str(), baseline_seconds * 1e6,
              measured.c_str(), measured_seconds * 1e6);
  std::printf("%-20s%8.3f (target <= %.1f)\n", "ratio", measured_seconds / baseline_seconds,
              target);
}

// After the table: the ratio of the two benchmarks named `baseline` and `measured`, then the
// same ratio from the medians of `rounds` alternating calls of their operations.
template <class Baseline, class Measured>
void report_ratios(const SecondsReporter& reporter, const std::string& baseline,
                   const std::string& measured, double target, int rounds, Baseline&& baseline_call,
                   Measured&& measured_call) {
  const auto& s = reporter.seconds;
  if (s.contains(baseline) && s.contains(measured)) {
    std::printf("\n");
    print_ratio(baseline, s.at(baseline), measured, s.at(measured), target);
  }
  const auto [base, ours] = alternating_medians(rounds, baseline_call, measured_call);
  std::printf("\nalternating runs, medians of %d each:\n", rounds);
  print_ratio(baseline, base, measured, ours, target);
}

}  // namespace kav::bench
