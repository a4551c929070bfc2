#include "store/sessions.hpp"

#include <algorithm>
#include <cstdint>

#include "common/json_schema.hpp"
#include "common/unicode.hpp"
#include "platform/file_replace.hpp"
#include "store/text_file.hpp"

namespace kav::store {

std::string_view as_str(SessionTrigger trigger) { return schema::enum_name(trigger); }

std::expected<SessionEntry, json::JsonError> session_entry_from_json(std::string_view line) {
  if (auto bom = reject_byte_order_mark(line); !bom) return std::unexpected(bom.error());
  return json::read_text<SessionEntry>(line);
}

namespace {

// Far beyond any file the store writes; a file this large is damaged or not ours.
constexpr std::uint64_t max_log_bytes = std::uint64_t{1} << 30;

// How much of the log's end read_recent_sessions reads: thousands of entries, while it is asked
// for a few.
constexpr std::size_t recent_tail_bytes = std::size_t{1} << 20;

// The part of `text` that reads as lines: up to its last line feed when the line after it is no
// UTF-8 (an append in progress); none when that part is not UTF-8 either.
std::optional<std::string_view> complete_text(std::string_view text) {
  const auto size = utf8_complete_lines(text);
  if (!size) return std::nullopt;
  return text.substr(0, *size);
}

void add_entry(std::string_view line, std::vector<SessionEntry>& entries) {
  if (trim(line).empty()) return;
  if (auto entry = session_entry_from_json(line)) entries.push_back(*std::move(entry));
}

}  // namespace

std::vector<SessionEntry> read_sessions(const std::filesystem::path& folder) {
  std::vector<SessionEntry> entries;
  const auto tail =
      platform::read_file_tail(folder / sessions_file_name, max_log_bytes, max_log_bytes);
  if (!tail) return entries;
  const auto text = complete_text(tail->bytes);
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    add_entry(line, entries);
  }
  return entries;
}

std::vector<SessionEntry> read_recent_sessions(const std::filesystem::path& folder, std::size_t n) {
  std::vector<SessionEntry> entries;
  if (n == 0) return entries;
  // Only the end is read: the log grows there, and the entries wanted are the last ones.
  const auto tail =
      platform::read_file_tail(folder / sessions_file_name, recent_tail_bytes, max_log_bytes);
  if (!tail) return entries;
  std::string_view bytes = tail->bytes;
  if (!tail->whole) {
    // The tail starts inside a line, which is left out whole.
    const auto first_end = bytes.find('\n');
    bytes = first_end == std::string_view::npos ? std::string_view() : bytes.substr(first_end + 1);
  }
  const auto text = complete_text(bytes);
  if (!text) return entries;
  // From the last line back; a line feed at the very end starts no line.
  std::string_view rest = *text;
  bool ended = rest.ends_with('\n');
  if (ended) rest.remove_suffix(1);
  while (entries.size() < n) {
    const auto start = rest.rfind('\n');
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    add_entry(line, entries);
    if (start == std::string_view::npos) break;
    rest = rest.substr(0, start);
    ended = true;
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace kav::store
