// info.json and sessions.log: what the readers make of a file equals what they make of its text,
// and a record written reads back equal.
//
// Input: the text of info.json, a 0x00 byte, the text of sessions.log.

#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "store/info.hpp"
#include "store/sessions.hpp"

using namespace kav;

namespace {

// What reading the text line by line gives: the file must be valid UTF-8 up to its last "\n",
// after which a line that is not is left out (an append in progress); a line ends at "\n" (a "\r"
// before it is dropped) and a blank line or one that does not decode is skipped.
std::vector<store::SessionEntry> sessions_from_text(std::string_view text) {
  std::vector<store::SessionEntry> entries;
  if (!is_valid_utf8(text)) {
    const auto last = text.rfind('\n');
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
    if (!is_valid_utf8(text)) return entries;
  }
  auto lines = fuzz::split(text, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i + 1 < lines.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    if (auto entry = store::session_entry_from_json(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto [info_text, log_text] = fuzz::split_once(input, '\0');

  std::optional<store::InfoJson> from_text;
  if (is_valid_utf8(info_text)) {
    if (auto info = store::info_from_json(info_text)) from_text = std::move(*info);
  }
  fuzz::write_file(fuzz::scratch_folder() / store::info_file_name, info_text);
  fuzz::check_equal(store::read_info(fuzz::scratch_folder()), from_text,
                    "info.json: the file reads as its text");
  if (from_text) {
    auto written = store::info_to_json(*from_text);
    fuzz::check(written.has_value(), "info.json: a record read can be written");
    auto back = store::info_from_json(*written);
    fuzz::check(back.has_value(), "info.json: a written record reads back", *written);
    fuzz::check_equal(*back, *from_text, "info.json: a written record reads back equal");
  }

  fuzz::write_file(fuzz::scratch_folder() / store::sessions_file_name, log_text);
  const auto entries = sessions_from_text(log_text);
  fuzz::check_equal(store::read_sessions(fuzz::scratch_folder()), entries,
                    "sessions.log: the file reads as its lines");
  const std::size_t n = entries.size() / 2 + 1;
  const std::vector<store::SessionEntry> recent(
      entries.end() - static_cast<std::ptrdiff_t>(std::min(n, entries.size())), entries.end());
  fuzz::check_equal(store::read_recent_sessions(fuzz::scratch_folder(), n), recent,
                    "sessions.log: the recent entries are the last ones");
  return 0;
}
