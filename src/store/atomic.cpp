#include "store/atomic.hpp"

#include <algorithm>
#include <system_error>

#include "platform/file_replace.hpp"
#include "platform/os_text.hpp"

namespace kav::store {

namespace {

constexpr std::uint32_t kMaxRenameAttempts = 10;

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  // A trailing separator or "." names the component before it, as "a/b/" names "b".
  std::filesystem::path named = target;
  while ((named.filename().empty() || named.filename() == ".") && named.has_relative_path()) {
    named = named.parent_path();
  }
  const auto name = named.filename();
  if (name.empty() || name == "..") return target / "epoch.tmp";
  const auto text = platform::path_to_utf8(name);
  if (!text) return named.parent_path() / "epoch.tmp";
  return named.parent_path() / platform::path_from_utf8(*text + ".tmp");
}

bool is_transient_rename_error(const IoError& error) {
  if (error.os_code) return platform::is_transient_replace_code(*error.os_code);
  return error.kind == IoErrorKind::permission_denied;
}

std::chrono::milliseconds retry_backoff(std::uint32_t attempt) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(2ull * attempt, 50));
}

std::expected<void, IoError> rename_with_retry(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  return retry_io(
      kMaxRenameAttempts, [&] { return platform::replace_file(from, to); }, retry_backoff);
}

std::expected<void, IoError> write_atomic_with(const std::filesystem::path& target,
                                               std::string_view content,
                                               const RenameOnce& rename_once,
                                               const RetryPause& pause) {
  const auto temp = temp_path_for(target);
  if (auto written = platform::write_file(temp, content); !written) return written;
  auto renamed = retry_io(
      kMaxRenameAttempts, [&] { return rename_once(temp, target); }, pause);
  if (!renamed) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return renamed;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view content) {
  return write_atomic_with(target, content, platform::replace_file, retry_backoff);
}

}  // namespace kav::store
