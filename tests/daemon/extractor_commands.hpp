#pragma once

// Extractor command templates and files for tests that run real child processes.

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"

namespace kav::daemon::testing {

// A command template that runs a line of the platform's shell. Templates cannot hold a literal
// brace, and the POSIX line cannot hold a double quote.
inline std::string shell(const std::string& posix, const std::string& windows) {
  if constexpr (platform::on_windows) return "cmd /C " + windows;
  return "sh -c \"" + posix + "\"";
}

// Copies standard input to standard output. Wine's findstr copies nothing from a pipe and its
// more pages after a screenful, so inputs for it stay short.
inline std::string echo_input() { return shell("cat", "more"); }

// Runs for about 30 seconds unless killed.
inline std::string long_running() {
  return platform::on_windows ? "ping -n 30 127.0.0.1" : "sleep 30";
}

inline std::string text_of(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace kav::daemon::testing
