#pragma once

// Measuring by alternating rounds: every operation of a comparison is called once per round, in
// turn, and each one's median over the rounds is its figure. Load that drifts while a program
// runs weighs on all of them alike, which back-to-back blocks of each do not give.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kav::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Medians, in seconds, of `rounds` calls of each operation, in the order given.
inline std::vector<double> round_medians(int rounds,
                                         const std::vector<std::function<void()>>& operations) {
  using clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> seconds(operations.size());
  for (auto& s : seconds) s.reserve(static_cast<std::size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const auto start = clock::now();
      operations[i]();
      seconds[i].push_back(std::chrono::duration<double>(clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (auto& s : seconds) medians.push_back(median(std::move(s)));
  return medians;
}

// The medians of a baseline's and a measured operation's calls, made in turn.
template <class Baseline, class Measured>
std::pair<double, double> alternating_medians(int rounds, Baseline&& baseline,
                                              Measured&& measured) {
  const auto m =
      round_medians(rounds, {std::forward<Baseline>(baseline), std::forward<Measured>(measured)});
  return {m[0], m[1]};
}

// A comparison repeated over separate runs of alternating rounds: within a run the medians hold
// against brief noise, and the runs show how far the ratio itself moves.
struct RatioRuns {
  int runs = 0;
  double baseline = 0, measured = 0;       // the median over the runs of each run's median, seconds
  double least = 0, middle = 0, most = 0;  // the ratio measured / baseline over the runs
};

// `runs` runs of `rounds` alternating rounds each, after a warm-up of a tenth of a run.
template <class Baseline, class Measured>
RatioRuns alternating_runs(int runs, int rounds, Baseline&& baseline, Measured&& measured) {
  (void)alternating_medians(std::max(1, rounds / 10), baseline, measured);
  std::vector<double> base, meas, ratio;
  for (int run = 0; run < runs; ++run) {
    const auto [b, m] = alternating_medians(rounds, baseline, measured);
    base.push_back(b);
    meas.push_back(m);
    ratio.push_back(m / b);
  }
  const auto [least, most] = std::minmax_element(ratio.begin(), ratio.end());
  return {runs, median(base), median(meas), *least, median(ratio), *most};
}

// Which way a ratio must lie from its target.
enum class Bound { at_most, at_least };

// Prints a ratio beside its target, with MISSED when it misses; returns whether it was met.
inline bool print_target(const std::string& what, double ratio, double target,
                         Bound bound = Bound::at_most) {
  const bool met = bound == Bound::at_most ? ratio <= target : ratio >= target;
  std::printf("%-48s %7.3f  (target %s %.2f)%s\n", what.c_str(), ratio,
              bound == Bound::at_most ? "<=" : ">=", target, met ? "" : "  MISSED");
  return met;
}

// Prints one operation's median time per call in microseconds.
inline void print_time(const std::string& what, double seconds) {
  std::printf("%-48s %10.1f us\n", what.c_str(), seconds * 1e6);
}

// Prints the medians of a baseline and a measured operation and the ratio measured / baseline
// against its target; returns whether it was met.
inline bool print_comparison(const std::string& baseline, double baseline_seconds,
                             const std::string& measured, double measured_seconds, double target) {
  print_time(baseline, baseline_seconds);
  print_time(measured, measured_seconds);
  return print_target("ratio " + measured + " / " + baseline, measured_seconds / baseline_seconds,
                      target);
}

// Prints the medians of a baseline and a measured operation over the runs, and the ratio's
// median with its spread, against `target` when there is one; returns whether the median met it.
inline bool print_runs(const std::string& baseline, const std::string& measured, const RatioRuns& r,
                       std::optional<double> target) {
  print_time(baseline, r.baseline);
  print_time(measured, r.measured);
  const std::string what = "ratio " + measured + " / " + baseline;
  bool met = true;
  if (target) {
    met = print_target(what, r.middle, *target);
  } else {
    std::printf("%-48s %7.3f  (no target)\n", what.c_str(), r.middle);
  }
  std::printf("%-48s %7.3f to %.3f\n",
              ("  least to most over " + std::to_string(r.runs) + " runs").c_str(), r.least,
              r.most);
  return met;
}

}  // namespace kav::bench
