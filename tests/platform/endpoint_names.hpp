#pragma once

#include <atomic>
#include <chrono>
#include <random>
#include <string>

namespace kav::testing {

// A local-socket name no other test (or concurrently running test program) uses.
inline std::string unique_endpoint() {
  static const std::string prefix = [] {
    std::random_device rd;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "kav-test-" + std::to_string(rd()) + "-" + std::to_string(now % 1000000) + "-";
  }();
  static std::atomic<unsigned> counter{0};
  return prefix + std::to_string(counter++);
}

}  // namespace kav::testing
