#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kav::bench {

// Medians, in seconds, of `rounds` calls of each of two operations made in turn. Load that drifts
// while the benchmark runs weighs on both alike, which back-to-back blocks of each do not give.
template <class Baseline, class Measured>
std::pair<double, double> alternating_medians(int rounds, Baseline&& baseline,
                                              Measured&& measured) {
  using clock = std::chrono::steady_clock;
  std::vector<double> base, ours;
  base.reserve(rounds);
  ours.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = clock::now();
    baseline();
    const auto t1 = clock::now();
    measured();
    const auto t2 = clock::now();
    base.push_back(std::chrono::duration<double>(t1 - t0).count());
    ours.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  std::sort(base.begin(), base.end());
  std::sort(ours.begin(), ours.end());
  return {base[base.size() / 2], ours[ours.size() / 2]};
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

  // "ratio {measured} / {baseline}: x.xx", when both ran.
  void print_ratio(const std::string& measured, const std::string& baseline) const {
    auto m = seconds.find(measured);
    auto b = seconds.find(baseline);
    if (m == seconds.end() || b == seconds.end()) return;
    std::printf("ratio %s / %s: %.2f\n", measured.c_str(), baseline.c_str(), m->second / b->second);
  }

  std::map<std::string, double> seconds;
};

}  // namespace kav::bench
