#pragma once

// Shared by the fuzz targets: a property that fails stops the run as a crash would, so libFuzzer
// keeps the input, and says which property it was.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/schema.hpp"

namespace kav::fuzz {

[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "\n== property broken: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void check(bool ok, std::string_view property, std::string_view detail = {}) {
  if (!ok) broken(property, detail);
}

// Fails unless the two are equal, printing both in their debug form.
template <class T>
void check_equal(const T& got, const T& want, std::string_view property) {
  if (got == want) return;
  std::string detail = "got:  ";
  schema::debug_append(detail, got);
  detail += "\nwant: ";
  schema::debug_append(detail, want);
  broken(property, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input into parts at every `separator` byte.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The input before its first `separator` byte and after it (empty when there is none).
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text,
                                                                char separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// A scratch folder for the whole run of a target that reads files, removed at a normal exit
// (scripts/fuzz.sh points TMPDIR into its own run folder for the other kinds).
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("kav-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_folder(), ec);
    });
    return p;
  }();
  return path;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(out.good(), "the fuzz target can write its file");
}

}  // namespace kav::fuzz
