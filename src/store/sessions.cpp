#include "store/sessions.hpp"

#include "common/json_schema.hpp"
#include "common/unicode.hpp"
#include "store/text_file.hpp"

namespace kav::store {

std::string_view as_str(SessionTrigger trigger) { return schema::enum_name(trigger); }

std::expected<SessionEntry, json::JsonError> session_entry_from_json(std::string_view line) {
  if (auto bom = reject_byte_order_mark(line); !bom) return std::unexpected(bom.error());
  return json::read_text<SessionEntry>(line);
}

std::vector<SessionEntry> read_sessions(const std::filesystem::path& folder) {
  std::vector<SessionEntry> entries;
  const auto text = read_text_file(folder / sessions_file_name);
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    if (auto entry = session_entry_from_json(line)) entries.push_back(*std::move(entry));
  }
  return entries;
}

std::vector<SessionEntry> read_recent_sessions(const std::filesystem::path& folder, std::size_t n) {
  if (n == 0) return {};
  auto all = read_sessions(folder);
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

}  // namespace kav::store
