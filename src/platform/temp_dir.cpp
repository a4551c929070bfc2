/*
 * Owns a uniquely named folder made under the system's temporary folder, and deletes it with
 * everything in it on destruction or when assigned over. A move hands the path over and leaves the
 * source empty, so only one object removes a given folder.
 */
#include "platform/temp_dir.hpp"

#include <system_error>
#include <utility>

namespace kav::platform {

std::expected<TempDir, IoError> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  const auto parent = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return std::unexpected(
        IoError(IoErrorKind::not_found, "no temporary folder: " + ec.message(), ec.value()));
  }
  auto made = make_unique_dir(parent, prefix);
  if (!made) return std::unexpected(std::move(made.error()));
  return TempDir(std::move(*made));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check, self-move would delete the folder it keeps.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  // A destructor has no one to report to; what cannot be removed stays in the temporary folder.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // An empty path makes a later call, such as the destructor's, do nothing.
  path_.clear();
}

}  // namespace kav::platform
