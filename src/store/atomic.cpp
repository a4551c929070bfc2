#include "store/atomic.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <system_error>

#include "platform/file_replace.hpp"
#include "platform/os_text.hpp"

namespace kav::store {

namespace {

constexpr std::uint32_t max_rename_attempts = 10;

// Names already taken are skipped; this many in a row means something else is wrong.
constexpr int max_name_attempts = 16;

// Different for every call in this process, and random across processes.
std::string unique_tag() {
  static const std::uint64_t process_base = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t value = process_base + counter.fetch_add(1, std::memory_order_relaxed);
  static constexpr char digits[] = "0123456789abcdef";
  std::string tag(16, '0');
  for (int i = 15; i >= 0; --i)
    tag[static_cast<std::size_t>(i)] = digits[(value >> (4 * (15 - i))) & 0xF];
  return tag;
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  return temp_path_for(target, {});
}

std::filesystem::path temp_path_for(const std::filesystem::path& target, std::string_view tag) {
  const std::string suffix = tag.empty() ? ".tmp" : "." + std::string(tag) + ".tmp";
  // A trailing separator or "." names the component before it, as "a/b/" names "b".
  std::filesystem::path named = target;
  while ((named.filename().empty() || named.filename() == ".") && named.has_relative_path()) {
    named = named.parent_path();
  }
  const auto name = named.filename();
  const auto epoch = platform::path_from_utf8("epoch" + suffix);
  if (name.empty() || name == "..") return target / epoch;
  const auto text = platform::path_to_utf8(name);
  if (!text) return named.parent_path() / epoch;
  return named.parent_path() / platform::path_from_utf8(*text + suffix);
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
      max_rename_attempts, [&] { return platform::replace_file(from, to); }, retry_backoff);
}

std::expected<void, IoError> write_atomic_with(const std::filesystem::path& target,
                                               std::string_view content,
                                               const RenameOnce& rename_once,
                                               const RetryPause& pause) {
  // A name of its own, created exclusively: a second writer, or a link planted at a name
  // guessed in advance, never shares or redirects this file.
  std::filesystem::path temp;
  for (int attempt = 1;; ++attempt) {
    temp = temp_path_for(target, unique_tag());
    auto written = platform::write_new_file(temp, content);
    if (written) break;
    if (written.error().kind != IoErrorKind::already_exists || attempt == max_name_attempts) {
      return written;
    }
  }
  auto renamed = retry_io(
      max_rename_attempts, [&] { return rename_once(temp, target); }, pause);
  if (!renamed) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return renamed;
  }
  // The new version is in place either way; a file system that cannot flush a folder is no
  // reason to report the write as failed.
  (void)platform::sync_folder(target.parent_path());
  return {};
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view content) {
  return write_atomic_with(target, content, platform::replace_file, retry_backoff);
}

}  // namespace kav::store
