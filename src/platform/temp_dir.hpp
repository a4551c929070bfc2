#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io_error.hpp"

namespace kav::platform {

// A new, uniquely named folder, removed with everything in it when its owner lets go of it, also
// while a failure unwinds the owner's scope.
class TempDir {
 public:
  // A folder under the system's temporary folder whose name starts with `prefix`. It is never an
  // existing folder, and on POSIX only its user may enter it.
  static std::expected<TempDir, IoError> create(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

// The OS's half of TempDir::create: makes a new folder in `parent`, failing rather than taking
// over one that exists.
std::expected<std::filesystem::path, IoError> make_unique_dir(const std::filesystem::path& parent,
                                                              std::string_view prefix);

}  // namespace kav::platform
