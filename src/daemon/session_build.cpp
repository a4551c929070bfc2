#include "daemon/session_build.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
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

// Where a line was read: its element of the chain (0 for digest.log) and its number there.
struct LinePlace {
  std::size_t element = 0;
  std::size_t line = 0;
  auto operator<=>(const LinePlace&) const = default;
};

// Why a line was left out although it read: the reader call kept newer items up to its limits.
std::string over_limits_reason(const KeptLimits& limits) {
  return "over the " + std::to_string(limits.items) + " items or " +
         std::to_string(limits.text_bytes) + " bytes of text kept: the oldest are left out";
}

// The dropped lines of one reader call, reported in one line at its end.
class SkipReport {
 public:
  // `count` more lines dropped, the first of them at `place`, for `reason` (a ContractRecordError
  // or a text), which is kept when it comes before every line dropped so far.
  template <class Reason>
  void drop(std::size_t count, LinePlace place, const Reason& reason,
            std::string_view session_id = {}) {
    dropped_ += count;
    if (first_ && first_->place <= place) return;
    std::string text;
    if constexpr (std::is_same_v<Reason, term::ContractRecordError>) {
      text = reason.to_string();
    } else {
      text = reason;
    }
    first_ = First{place, std::move(text), std::string(session_id)};
  }

  // "DIGEST_SKIP:" with the dropped count and the first failure, when there was one; the live
  // form names the chain element that held it.
  void write(std::string_view session_id, bool live) const {
    if (!first_) return;
    std::string line = "DIGEST_SKIP:";
    line += session_id;
    line += " dropped=" + std::to_string(dropped_);
    if (live) line += " first_session=" + first_->session_id;
    line += " first_line=" + std::to_string(first_->place.line);
    line += " reason=" + first_->reason;
    line += '\n';
    // One call while the stream's own lock is held, so lines of concurrent builds never mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  struct First {
    LinePlace place;
    std::string reason;
    std::string session_id;
  };
  std::size_t dropped_ = 0;
  std::optional<First> first_;
};

// The bytes of text an item holds.
std::size_t text_bytes(const TranscriptItem& item) {
  const auto opt = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  if (const auto* r = std::get_if<term::DigestRecord>(&item.value)) {
    return r->text.size() + (r->tool ? r->tool->name.size() + r->tool->arg.size() : 0) + opt(r->ts);
  }
  if (const auto* c = std::get_if<TranscriptItem::Context>(&item.value)) {
    return c->kind.size() + c->body.size() + opt(c->ts);
  }
  const auto& b = std::get<TranscriptItem::Boundary>(item.value);
  return b.kind.size() + opt(b.ts);
}

// The items of one reader call: the newest within its limits. The older ones are let go in one step
// once twice the limits are reached (and at the end), and their lines counted as dropped: a hostile
// file costs bounded memory, a real one loses nothing.
class KeptItems {
 public:
  KeptItems(const KeptLimits& limits, SkipReport& report) : limits_(limits), report_(report) {}

  // Append here, then say so with added().
  std::vector<TranscriptItem>& list() { return items_; }

  // The item last appended, read from line `place` of the element `session_id`.
  void added_line(LinePlace place, std::string_view session_id = {}) {
    // Items are let go oldest first, so the first line read is the first that can be.
    if (!first_line_) first_line_ = First{place, std::string(session_id)};
    added();
  }
  // The item last appended, which is no line: a Boundary.
  void added() {
    text_bytes_ += text_bytes(items_.back());
    if (items_.size() >= 2 * limits_.items || text_bytes_ >= 2 * limits_.text_bytes) {
      let_go_oldest();
    }
  }

  std::vector<TranscriptItem> take() && {
    if (items_.size() > limits_.items || text_bytes_ > limits_.text_bytes) let_go_oldest();
    return std::move(items_);
  }

 private:
  void let_go_oldest() {
    // The newest items that fit.
    std::size_t keep_from = items_.size();
    std::size_t kept_bytes = 0;
    while (keep_from > 0 && items_.size() - keep_from < limits_.items) {
      const std::size_t bytes = text_bytes(items_[keep_from - 1]);
      if (kept_bytes + bytes > limits_.text_bytes) break;
      kept_bytes += bytes;
      --keep_from;
    }
    const auto first_kept = items_.begin() + static_cast<std::ptrdiff_t>(keep_from);
    const auto lines = static_cast<std::size_t>(
        std::count_if(items_.begin(), first_kept, [](const TranscriptItem& item) {
          return !std::holds_alternative<TranscriptItem::Boundary>(item.value);
        }));
    if (lines > 0) {
      report_.drop(lines, first_line_->place, over_limits_reason(limits_), first_line_->session_id);
    }
    // The merge sorts a record without a timestamp by the last one before it: the first kept
    // record takes that one over, so that the kept items sort as they did.
    if (first_kept != items_.end()) {
      auto* record = std::get_if<term::DigestRecord>(&first_kept->value);
      if (record && !record->ts) {
        for (auto it = first_kept; it != items_.begin();) {
          if (auto ts = record_ts(*--it)) {
            record->ts = std::move(ts);
            break;
          }
        }
      }
    }
    items_.erase(items_.begin(), first_kept);
    text_bytes_ = kept_bytes;
  }

  struct First {
    LinePlace place;
    std::string session_id;
  };
  KeptLimits limits_;
  SkipReport& report_;
  std::vector<TranscriptItem> items_;
  std::size_t text_bytes_ = 0;
  std::optional<First> first_line_;
};

struct LogItems {
  std::vector<TranscriptItem> contexts;
  std::vector<TranscriptItem> records;
};

// Contexts and, when asked for, records of digest.log from one read of it. Both lists, the line
// numbers and the report are those of reading the file once for each.
LogItems read_log(std::string_view session_id, const std::filesystem::path& file, bool with_records,
                  const KeptLimits& limits) {
  const auto text = read_log_text(file);
  if (!text) return {};
  SkipReport report;
  KeptItems contexts(limits, report);
  KeptItems records(limits, report);
  if (with_records) {
    records.list().reserve(
        std::min({count_lines(*text), text->size() / min_record_line_bytes + 1, 2 * limits.items}));
  }
  term::RecordReader reader;
  std::string_view rest = *text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::string_view line = next_line(rest);
    // The text was found to be UTF-8 when it was read; a line ends at a line feed, which never
    // falls inside a character.
    reader.load_valid_utf8(line);
    if (with_records && append_plain_record(reader, records.list())) {
      records.added_line({0, number});
      continue;
    }
    if (auto context = reader.context()) {
      contexts.list().push_back(TranscriptItem::from_context(*std::move(context)));
      contexts.added_line({0, number});
      continue;
    }
    if (!with_records) continue;
    // A blank line never reads as a record, so it is looked for only among the failures.
    if (auto error = append_record(reader, records.list())) {
      if (!trim(line).empty()) report.drop(1, {0, number}, *std::move(error));
    } else {
      records.added_line({0, number});
    }
  }
  LogItems items{std::move(contexts).take(), std::move(records).take()};
  report.write(session_id, false);
  return items;
}

}  // namespace

BuildSlots::BuildSlots(std::size_t count) : count_(count), free_(count) {}

BuildSlots::Slot BuildSlots::take() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
  --free_;
  ++serving_;
  // The next in line may find a slot free as well.
  turn_.notify_all();
  return Slot(*this);
}

std::size_t BuildSlots::waiting() {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

void BuildSlots::give_back() {
  {
    const std::lock_guard lock(mutex_);
    ++free_;
  }
  turn_.notify_all();
}

BuildSlots& build_slots() {
  static BuildSlots slots(std::max(1u, std::thread::hardware_concurrency()));
  return slots;
}

term::Digest project_session(std::string_view session_id, const DigestOverride& over) {
  // The id names a folder and fills the extractor's placeholders: a name whose folder would not
  // lie inside the session store gives nothing.
  auto file = store::checked_session_file(session_id, store::info_file_name);
  if (!file) return {};
  const auto slot = build_slots().take();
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
  LogItems log = read_log(session_id, *file, !digest, {});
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

std::vector<TranscriptItem> read_log_contexts(const std::filesystem::path& folder,
                                              const KeptLimits& limits) {
  return read_log({}, store::join_path(folder, {digest_log_name}), false, limits).contexts;
}

std::vector<TranscriptItem> read_log_records(std::string_view session_id,
                                             const std::filesystem::path& folder,
                                             const KeptLimits& limits) {
  return read_log(session_id, store::join_path(folder, {digest_log_name}), true, limits).records;
}

std::vector<TranscriptItem> read_live_records(std::string_view session_id,
                                              const std::filesystem::path& folder,
                                              const manifest::DigestConfig& digest,
                                              const std::optional<manifest::History>& history,
                                              const std::optional<std::string>& recorded_session_id,
                                              const std::optional<std::filesystem::path>& base,
                                              const KeptLimits& limits) {
  std::vector<SessionLink> chain;
  const auto entries = store::read_recent_sessions(folder, chain_length);
  if (entries.empty()) {
    if (recorded_session_id) chain = boot_chain(*recorded_session_id);
  } else {
    chain.reserve(entries.size());
    for (const auto& entry : entries) chain.push_back(chain_link_from_entry(entry));
  }

  SkipReport report;
  KeptItems items(limits, report);
  term::RecordReader reader;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const SessionLink& link = chain[i];
    if (i > 0) {
      items.list().emplace_back().value = TranscriptItem::Boundary{link.trigger, link.ts};
      items.added();
    }
    // The id comes from the session's files and fills a path: anything but one plain folder
    // name could lead out of the folder the template names.
    if (!store::is_plain_folder_name(link.session_id)) continue;
    const registry::PlaceholderMap placeholders{{"id", std::string(session_id)},
                                                {"session_id", link.session_id}};
    // A failed run only means this element has nothing to add.
    const auto output = read_live_output(digest, history, placeholders, extractor_timeout, base);
    if (!output) continue;
    // Lines are read in place in the output, which stays until the next run.
    std::string_view rest = *output;
    for (std::size_t number = 1; auto line = next_extractor_line(rest); ++number) {
      reader.load(*line);
      if (auto error = append_record(reader, items.list())) {
        report.drop(1, {i, number}, *std::move(error), link.session_id);
      } else {
        items.added_line({i, number}, link.session_id);
      }
    }
  }
  auto kept = std::move(items).take();
  report.write(session_id, true);
  return kept;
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
