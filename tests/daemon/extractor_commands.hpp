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

inline std::string text_of(const std::filesystem::path& path);
inline void write_file(const std::filesystem::path& path, const std::string& bytes);

// A script of several commands in `dir`, and the template that runs it. cmd.exe takes the
// operators of a command line literally, so on Windows the lines go into a .cmd file.
inline std::string script(const std::filesystem::path& dir, const std::string& name,
                          const std::string& posix, const std::string& windows) {
  if constexpr (platform::on_windows) {
    const auto path = dir / (name + ".cmd");
    write_file(path, "@echo off\r\n" + windows + "\r\n");
    return "\"" + text_of(path) + "\"";
  }
  const auto path = dir / (name + ".sh");
  write_file(path, "#!/bin/sh\n" + posix + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return "\"" + text_of(path) + "\"";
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
