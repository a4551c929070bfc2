#include "daemon/session_build.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/unicode.hpp"
#include "daemon/live_source.hpp"
#include "manifest/manifest.hpp"
#include "platform/file_replace.hpp"
#include "platform/os_text.hpp"
#include "registry/registry.hpp"
#include "store/home.hpp"
#include "store/info.hpp"
#include "term/records.hpp"

namespace kav::daemon {

namespace {

using term::TranscriptItem;

constexpr std::string_view digest_log_name = "digest.log";

// The shortest line that reads as a record, ["input"], and its line feed: room for more records
// than the text can hold would be room for blank lines.
constexpr std::size_t min_record_line_bytes = 10;

// How many lines next_line will give.
std::size_t count_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
    if (!found) return count + 1;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
  }
  return count;
}

// digest.log as text; a file that is missing, unreadable, too large or not UTF-8 gives none. A
// last line without its line feed that is not UTF-8 is being appended: it is left out.
std::optional<std::string> read_log_text(const std::filesystem::path& file) {
  auto bytes = platform::read_file(file, max_digest_log_bytes);
  if (!bytes) return std::nullopt;
  const auto text_size = utf8_complete_lines(*bytes);
  if (!text_size) return std::nullopt;
  bytes->resize(*text_size);
  return std::move(*bytes);
}

// The next line of `text`, which then starts after it. A line feed ends a line and takes a
// carriage return right before it; a final line feed does not start an empty line.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Appends the loaded line's record to `items`, or gives the error. The record is read in its
// place in the list, which spares moving it there; a new item already holds an empty record.
std::optional<term::ContractRecordError> append_record(const term::RecordReader& reader,
                                                       std::vector<TranscriptItem>& items) {
  static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(TranscriptItem::value)>,
                               term::DigestRecord>);
  auto error = reader.read_record(std::get<term::DigestRecord>(items.emplace_back().value));
  if (error) items.pop_back();
  return error;
}

// Appends the loaded line's record when it is a plain one (no context, and read with no tokens);
// false, with `items` as it was, for any other line.
bool append_plain_record(const term::RecordReader& reader, std::vector<TranscriptItem>& items) {
  if (reader.read_plain_record(std::get<term::DigestRecord>(items.emplace_back().value))) {
    return true;
  }
  items.pop_back();
  return false;
}

// The dropped lines of one reader call, reported in one line at its end.
class SkipReport {
 public:
  void drop(std::size_t line_number, term::ContractRecordError error,
            std::string_view session_id = {}) {
    ++dropped_;
    if (!first_) first_ = First{line_number, std::move(error), std::string(session_id)};
  }

  // "DIGEST_SKIP:" with the dropped count and the first failure, when there was one; the live
  // form names the chain element that held it.
  void write(std::string_view session_id, bool live) const {
    if (!first_) return;
    std::string line = "DIGEST_SKIP:";
    line += session_id;
    line += " dropped=" + std::to_string(dropped_);
    if (live) line += " first_session=" + first_->session_id;
    line += " first_line=" + std::to_string(first_->line_number);
    line += " reason=" + first_->error.to_string();
    line += '\n';
    // One call while the stream's own lock is held, so lines of concurrent builds never mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  struct First {
    std::size_t line_number;
    term::ContractRecordError error;
    std::string session_id;
  };
  std::size_t dropped_ = 0;
  std::optional<First> first_;
};

struct LogItems {
  std::vector<TranscriptItem> contexts;
  std::vector<TranscriptItem> records;
};

// Contexts and, when asked for, records of digest.log from one read of it. Both lists, the line
// numbers and the report are those of reading the file once for each.
LogItems read_log(std::string_view session_id, const std::filesystem::path& file,
                  bool with_records) {
  LogItems items;
  const auto text = read_log_text(file);
  if (!text) return items;
  if (with_records) {
    items.records.reserve(std::min(count_lines(*text), text->size() / min_record_line_bytes + 1));
  }
  SkipReport report;
  term::RecordReader reader;
  std::string_view rest = *text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::string_view line = next_line(rest);
    // The whole text was found to be UTF-8 when it was read; a line ends at a line feed, which
    // never falls inside a character.
    reader.load_valid_utf8(line);
    if (with_records && append_plain_record(reader, items.records)) continue;
    if (auto context = reader.context()) {
      items.contexts.push_back(TranscriptItem::from_context(*std::move(context)));
      continue;
    }
    if (!with_records) continue;
    // A blank line never reads as a record, so it is looked for only among the failures.
    if (auto error = append_record(reader, items.records); error && !trim(line).empty()) {
      report.drop(number, *std::move(error));
    }
  }
  report.write(session_id, false);
  return items;
}

}  // namespace

term::Digest project_session(std::string_view session_id, const DigestOverride& over) {
  // The id names a folder and fills the extractor's placeholders: a name whose folder would not
  // lie inside the session store gives nothing.
  auto file = store::checked_session_file(session_id, store::info_file_name);
  if (!file) return {};
  const auto info = store::read_info_file(*file);
  std::optional<std::string> recorded_session_id;
  if (info && !info->session_id.empty()) recorded_session_id = info->session_id;

  std::optional<registry::LoadedAdapter> loaded;
  if (info && info->adapter) loaded = load_session_adapter(*info->adapter);
  std::optional<std::filesystem::path> base;
  std::optional<manifest::DigestConfig> digest;
  std::optional<manifest::History> history;
  if (loaded) {
    base = platform::path_from_utf8(loaded->record.source_dir);
    digest = loaded->manifest.digest;
    history = loaded->manifest.history;
  }
  const term::ProjectionOptions options = resolve_options(digest, over);

  store::replace_file_name(*file, digest_log_name);
  LogItems log = read_log(session_id, *file, !digest);
  if (digest) {
    log.records = read_live_records(session_id, file->parent_path(), *digest, history,
                                    recorded_session_id, base);
  }
  return term::project(merge_records(std::move(log.records), std::move(log.contexts)), options);
}

term::ProjectionOptions resolve_options(const std::optional<manifest::DigestConfig>& digest,
                                        const DigestOverride& over) {
  term::ProjectionOptions options;
  if (digest) {
    options.window_turns = digest->window_turns.value_or(options.window_turns);
    options.arg_truncation = digest->arg_truncation.value_or(options.arg_truncation);
    options.sprint_collapse = digest->sprint_collapse.value_or(options.sprint_collapse);
  }
  options.window_turns = over.window_turns.value_or(options.window_turns);
  options.arg_truncation = over.arg_truncation.value_or(options.arg_truncation);
  options.sprint_collapse = over.sprint_collapse.value_or(options.sprint_collapse);
  return options;
}

std::optional<registry::LoadedAdapter> load_session_adapter(std::string_view adapter_name) {
  // Any failure leaves the session to its digest.log, so the error itself is of no use here.
  auto loaded = registry::load_adapter(store::adapters_dir(), adapter_name);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

std::vector<TranscriptItem> read_log_contexts(const std::filesystem::path& folder) {
  return read_log({}, store::join_path(folder, {digest_log_name}), false).contexts;
}

std::vector<TranscriptItem> read_log_records(std::string_view session_id,
                                             const std::filesystem::path& folder) {
  return read_log(session_id, store::join_path(folder, {digest_log_name}), true).records;
}

std::vector<TranscriptItem> read_live_records(std::string_view session_id,
                                              const std::filesystem::path& folder,
                                              const manifest::DigestConfig& digest,
                                              const std::optional<manifest::History>& history,
                                              const std::optional<std::string>& recorded_session_id,
                                              const std::optional<std::filesystem::path>& base) {
  std::vector<SessionLink> chain;
  const auto entries = store::read_recent_sessions(folder, chain_length);
  if (entries.empty()) {
    if (recorded_session_id) chain = boot_chain(*recorded_session_id);
  } else {
    chain.reserve(entries.size());
    for (const auto& entry : entries) chain.push_back(chain_link_from_entry(entry));
  }

  std::vector<TranscriptItem> items;
  SkipReport report;
  term::RecordReader reader;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const SessionLink& link = chain[i];
    if (i > 0) items.emplace_back().value = TranscriptItem::Boundary{link.trigger, link.ts};
    // The id comes from the session's files and fills a path: anything but one plain folder
    // name could lead out of the folder the template names.
    if (!store::is_plain_folder_name(link.session_id)) continue;
    const registry::PlaceholderMap placeholders{{"id", std::string(session_id)},
                                                {"session_id", link.session_id}};
    // A failed run only means this element has nothing to add.
    auto lines = read_live_lines(digest, history, placeholders, extractor_timeout, base);
    if (!lines) continue;
    for (std::size_t j = 0; j < lines->size(); ++j) {
      reader.load((*lines)[j]);
      if (auto error = append_record(reader, items)) {
        report.drop(j + 1, *std::move(error), link.session_id);
      }
    }
  }
  report.write(session_id, true);
  return items;
}

std::vector<SessionLink> boot_chain(std::string_view session_id) {
  return {SessionLink{std::string(session_id), std::nullopt,
                      std::string(store::as_str(store::SessionTrigger::boot))}};
}

SessionLink chain_link_from_entry(const store::SessionEntry& entry) {
  return SessionLink{entry.session_id, entry.ts, std::string(store::as_str(entry.trigger))};
}

std::vector<TranscriptItem> merge_records(std::vector<TranscriptItem> records,
                                          std::vector<TranscriptItem> contexts) {
  if (contexts.empty()) return records;

  // Keys view the items' own timestamps, which stay in place until the items are moved out.
  struct Keyed {
    std::string_view key;
    std::size_t position;
  };
  const auto ts_view = [](const TranscriptItem& item) -> const std::optional<std::string>& {
    return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.ts; },
                      item.value);
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size() + contexts.size());
  std::string_view carry;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (const auto& ts = ts_view(records[i])) carry = *ts;
    keyed.push_back(Keyed{carry, i});
  }
  for (std::size_t j = 0; j < contexts.size(); ++j) {
    const auto& ts = ts_view(contexts[j]);
    keyed.push_back(Keyed{ts ? std::string_view(*ts) : std::string_view(), records.size() + j});
  }
  // A stable sort by key alone: string_view compares bytes as unsigned, and positions already
  // ascend. Done as two sorts and a merge, since records mostly come in order already.
  const auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  const auto middle = keyed.begin() + static_cast<std::ptrdiff_t>(records.size());
  if (!std::is_sorted(keyed.begin(), middle, by_key)) {
    std::stable_sort(keyed.begin(), middle, by_key);
  }
  std::stable_sort(middle, keyed.end(), by_key);
  std::inplace_merge(keyed.begin(), middle, keyed.end(), by_key);

  std::vector<TranscriptItem> merged;
  merged.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    merged.push_back(k.position < records.size()
                         ? std::move(records[k.position])
                         : std::move(contexts[k.position - records.size()]));
  }
  return merged;
}

std::optional<std::string> record_ts(const TranscriptItem& item) {
  return std::visit([](const auto& v) { return v.ts; }, item.value);
}

}  // namespace kav::daemon
