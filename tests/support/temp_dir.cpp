/*
 * Makes a new, uniquely named temp directory and removes it recursively on destruction, ignoring
 * errors.
 */
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <system_error>

namespace kav::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  // Loops until a name is newly created; the atomic counter keeps names distinct even when rd()
  // repeats a value.
  for (;;) {
    auto name = "kav-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kav::testing
