// The session build's readers: digest.log read in one pass gives what reading it line by line
// with parse_context_line and parse_record_line gives (the contexts, the records and the skip
// report naming the first dropped line); extractor output splits as a small model does; merging
// keeps every item in the documented order; and the projection of the merge runs.
//
// Input: the text of digest.log, a 0x00 byte, the extractor's output. A byte 0x01 in the
// extractor part stands for a Boundary between two runs of the chain.

#include "daemon/session_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/unicode.hpp"
#include "daemon/live_source.hpp"
#include "fuzz_check.hpp"
#include "platform/file_replace.hpp"
#include "term/records.hpp"

using namespace kav;
using term::TranscriptItem;

namespace {

constexpr std::string_view session_id = "fuzzed";

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    auto p = fuzz::scratch_folder() / "session";
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

// What the call writes to standard error, which goes to a scratch file meanwhile.
template <class F>
std::string capture_stderr(F&& f) {
  const auto path = fuzz::scratch_folder() / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  fuzz::check(saved >= 0 && fd >= 0, "the fuzz target can redirect standard error");
  ::dup2(fd, 2);
  ::close(fd);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  auto text = platform::read_file(path, 1 << 20);
  fuzz::check(text.has_value(), "the fuzz target can read back standard error");
  return *text;
}

// digest.log read line by line: a line feed ends a line and takes a carriage return before it.
struct LogModel {
  std::vector<TranscriptItem> contexts;
  std::vector<TranscriptItem> records;
  std::string skip_report;
};

LogModel model_log(std::string_view text) {
  LogModel model;
  if (!is_valid_utf8(text)) {
    // A last line without its line feed that is not UTF-8 is still being appended: left out.
    const auto last = text.rfind('\n');
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
    if (!is_valid_utf8(text)) return model;
  }
  std::size_t dropped = 0;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (auto context = term::parse_context_line(line)) {
      model.contexts.push_back(TranscriptItem::from_context(*std::move(context)));
      continue;
    }
    if (trim(line).empty()) continue;
    auto record = term::parse_record_line(line);
    if (record) {
      model.records.push_back(TranscriptItem{*std::move(record)});
    } else if (++dropped == 1) {
      model.skip_report =
          " first_line=" + std::to_string(number) + " reason=" + record.error().to_string() + "\n";
    }
  }
  if (dropped > 0) {
    model.skip_report = "DIGEST_SKIP:" + std::string(session_id) +
                        " dropped=" + std::to_string(dropped) + model.skip_report;
  }
  return model;
}

// Extractor output split at line feeds, each line cut after its last non-White_Space character.
std::vector<std::string> model_lines(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view line : fuzz::split(output, '\n')) {
    std::size_t keep = 0;
    for (std::size_t at = 0; at < line.size();) {
      if (!is_white_space(next_code_point(line, at))) keep = at;
    }
    if (keep > 0) lines.emplace_back(line.substr(0, keep));
  }
  return lines;
}

std::vector<TranscriptItem> model_merge(const std::vector<TranscriptItem>& records,
                                        const std::vector<TranscriptItem>& contexts) {
  if (contexts.empty()) return records;
  // Keyed by timestamp, then by place in records-then-contexts: a plain sort is then stable.
  struct Keyed {
    std::string ts;
    std::size_t place;
    const TranscriptItem* item;
  };
  std::vector<Keyed> keyed;
  std::string carry;
  for (const auto& item : records) {
    if (auto ts = daemon::record_ts(item)) carry = *ts;
    keyed.push_back(Keyed{carry, keyed.size(), &item});
  }
  for (const auto& item : contexts) {
    keyed.push_back(Keyed{daemon::record_ts(item).value_or(""), keyed.size(), &item});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.ts, a.place) < std::tie(b.ts, b.place);
  });
  std::vector<TranscriptItem> merged;
  for (const auto& k : keyed) merged.push_back(*k.item);
  return merged;
}

void check_items(const std::vector<TranscriptItem>& got, const std::vector<TranscriptItem>& want,
                 std::string_view property) {
  if (got == want) return;
  std::string detail =
      "got " + std::to_string(got.size()) + " items, want " + std::to_string(want.size());
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (!(got[i] == want[i])) {
      detail += "; first difference at item " + std::to_string(i);
      break;
    }
  }
  fuzz::broken(property, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto [log_text, output] = fuzz::split_once(input, '\0');

  fuzz::write_file(folder() / "digest.log", log_text);
  const LogModel model = model_log(log_text);
  check_items(daemon::read_log_contexts(folder()), model.contexts,
              "digest.log contexts are those of reading it line by line");
  std::vector<TranscriptItem> records;
  const std::string report =
      capture_stderr([&] { records = daemon::read_log_records(session_id, folder()); });
  check_items(records, model.records, "digest.log records are those of reading it line by line");
  fuzz::check(report == model.skip_report, "digest.log skip report names the first dropped line",
              "got:  " + report + "want: " + model.skip_report);

  // Each chain run's output in turn, a Boundary between runs, as the live reader gives them.
  bool first_run = true;
  for (const std::string_view run : fuzz::split(output, '\x01')) {
    const auto lines = daemon::extractor_lines(run);
    for (const auto& line : lines) {
      fuzz::check(!line.empty() && line.find('\n') == std::string::npos,
                  "extractor lines are non-empty and hold no line feed", line);
    }
    if (is_valid_utf8(run)) {
      const auto want = model_lines(run);
      if (lines != want) {
        fuzz::broken(
            "extractor lines are those of the model",
            "got " + std::to_string(lines.size()) + " lines, want " + std::to_string(want.size()));
      }
    }
    if (!first_run) {
      records.push_back(TranscriptItem{TranscriptItem::Boundary{"clear", std::nullopt}});
    }
    first_run = false;
    for (const auto& line : lines) {
      if (auto record = term::parse_record_line(line)) records.push_back(TranscriptItem{*record});
    }
  }

  const auto want = model_merge(records, model.contexts);
  const auto merged = daemon::merge_records(records, model.contexts);
  check_items(merged, want, "merging keeps every item, ordered by timestamp, stable");

  (void)term::project(merged, daemon::resolve_options(std::nullopt, {}));
  return 0;
}
