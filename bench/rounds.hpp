#pragma once

// Measuring by alternating rounds: every operation of a comparison is called once per round, in
// turn, and each one's median over the rounds is its figure. Load that drifts while a program
// runs weighs on all of them alike, which back-to-back blocks of each do not give.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kav::bench {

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
  for (auto& s : seconds) {
    std::sort(s.begin(), s.end());
    medians.push_back(s[s.size() / 2]);
  }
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

}  // namespace kav::bench
