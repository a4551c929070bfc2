/*
 * Small registry file helpers: size-bounded UTF-8 reads, and existence checks that treat a failing
 * query as false.
 */
#include "registry/files.hpp"

#include <string_view>
#include <system_error>

#include "common/unicode.hpp"
#include "platform/file_replace.hpp"
#include "platform/os_text.hpp"

namespace kav::registry {

std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, max_registry_file_bytes);
  // A failing read comes back unchanged; the UTF-8 check runs only on bytes actually read.
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_data,
                "'" + platform::path_to_text_lossy(path) + "' is not valid UTF-8 text"));
  }
  return bytes;
}

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload never throws, and checking ec too makes any failed query count as
  // absent.
  return std::filesystem::exists(path, ec) && !ec;
}

bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

std::string profile_file_name(std::string_view profile) { return std::string(profile) + ".toml"; }

}  // namespace kav::registry
