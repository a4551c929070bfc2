#include "term/projection.hpp"

#include <concepts>
#include <type_traits>
#include <utility>

#include "common/unicode.hpp"

namespace kav::term {

namespace {

bool is_input_record(const TranscriptItem& item) {
  const auto* record = std::get_if<DigestRecord>(&item.value);
  return record != nullptr && record->role == DigestRole::input;
}

bool starts_fresh_turn(const TranscriptItem& item) {
  return is_input_record(item) || std::holds_alternative<TranscriptItem::Boundary>(item.value);
}

// The index of the first item whose turns survive the window. Everything up to and including the
// turn opened by the (window + 1)-th input from the end would be dropped, so folding it is wasted
// work; that turn ends at the next input or boundary, where the fold starts from a clean state.
std::size_t first_kept_item(std::span<const TranscriptItem> items, std::uint64_t window) {
  if (window == ProjectionOptions::no_window) return 0;
  std::uint64_t inputs = 0;
  for (std::size_t i = items.size(); i-- > 0;) {
    if (!is_input_record(items[i]) || ++inputs <= window) continue;
    std::size_t next = i + 1;
    while (next < items.size() && !starts_fresh_turn(items[next])) ++next;
    return next;
  }
  return 0;
}

// A payload's member for the digest: moved out of a payload the fold may take (a non-const one),
// copied from any other.
template <class T>
auto&& pass(T& member) {
  if constexpr (std::is_const_v<T>) {
    return member;
  } else {
    return std::move(member);
  }
}

// Where truncate_arg cuts `text`, or npos when it keeps the whole text.
std::size_t arg_cut(std::string_view text, std::uint64_t max_chars) {
  // No text holds more characters than bytes.
  if (text.size() <= max_chars) return std::string_view::npos;
  // Characters are counted by their lead bytes, which also keeps a cut on a character boundary.
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max_chars) return i;
  }
  return std::string_view::npos;
}

// `text` cut at `cut` and marked so, or whole when `cut` is npos.
std::string truncate_at(std::string_view text, std::size_t cut) {
  if (cut == std::string_view::npos) return std::string(text);
  constexpr std::string_view ellipsis = "\u2026";
  std::string out;
  out.reserve(cut + ellipsis.size());
  out.append(text.substr(0, cut)).append(ellipsis);
  return out;
}

class Fold {
 public:
  // Room for the turns that `items` can make, which spares regrowing the list turn by turn.
  template <class Items>
  Fold(const ProjectionOptions& options, const Items& items, std::size_t first)
      : options_(options) {
    // An input opens one turn, a boundary closes one and makes its own; the first turn may open
    // without either.
    std::size_t turns = 1;
    for (std::size_t i = first; i < items.size(); ++i) {
      if (is_input_record(items[i])) {
        turns += 1;
      } else if (std::holds_alternative<TranscriptItem::Boundary>(items[i].value)) {
        turns += 2;
      }
    }
    finished_.reserve(turns);
  }

  // A const item is copied from; the texts of any other are taken.
  template <class Item>
  void add(Item& item) {
    std::visit([this](auto& payload) { this->on(payload); }, item.value);
  }

  std::vector<Turn> finish() && {
    close_current();
    return std::move(finished_);
  }

 private:
  template <class Boundary>
  requires std::same_as<std::remove_const_t<Boundary>, TranscriptItem::Boundary>
  void on(Boundary& boundary) {
    close_current();
    Turn turn;
    turn.entries.push_back(
        DigestEntry{DigestEntry::Boundary{pass(boundary.kind), pass(boundary.ts)}});
    finished_.push_back(std::move(turn));
  }

  template <class Context>
  requires std::same_as<std::remove_const_t<Context>, TranscriptItem::Context>
  void on(Context& context) {
    add_entry(DigestEntry{
        DigestEntry::Context{pass(context.kind), pass(context.body), pass(context.ts)}});
    open_ = true;
  }

  template <class Record>
  requires std::same_as<std::remove_const_t<Record>, DigestRecord>
  void on(Record& record) {
    switch (record.role) {
      case DigestRole::input:
        close_current();
        current_.input = pass(record.text);
        open_ = true;
        break;
      case DigestRole::agent:
        if (record.text.empty()) return;
        add_entry(digest_entry_agent(pass(record.text)));
        open_ = true;
        break;
      case DigestRole::tool:
        if (!record.tool) return;
        add_tool(ToolUse{pass(record.tool->name), tool_arg(record.tool->arg)});
        open_ = true;
        break;
    }
  }

  // The argument trimmed and truncated; one that stays whole is taken when it may be.
  template <class Arg>
  std::string tool_arg(Arg& arg) const {
    const std::string_view trimmed = kav::trim(arg);
    const std::size_t cut = arg_cut(trimmed, options_.arg_truncation);
    if constexpr (!std::is_const_v<Arg>) {
      if (cut == std::string_view::npos && trimmed.size() == arg.size()) return std::move(arg);
    }
    return truncate_at(trimmed, cut);
  }

  void add_tool(ToolUse use) {
    if (options_.sprint_collapse && !current_.entries.empty()) {
      if (auto* sprint = std::get_if<DigestEntry::ToolSprint>(&current_.entries.back().value)) {
        sprint->tools.push_back(std::move(use));
        return;
      }
    }
    std::vector<ToolUse> tools;
    // Sprints mostly run to a few tools: room for them spares regrowing the list one by one.
    if (options_.sprint_collapse) tools.reserve(4);
    tools.push_back(std::move(use));
    add_entry(digest_entry_tool_sprint(std::move(tools)));
  }

  void add_entry(DigestEntry entry) {
    // Turns mostly hold a few entries (a reply, a sprint): room for them at once spares regrowing.
    if (current_.entries.empty()) current_.entries.reserve(4);
    current_.entries.push_back(std::move(entry));
  }

  void close_current() {
    if (open_) finished_.push_back(std::move(current_));
    current_ = Turn{};
    open_ = false;
  }

  const ProjectionOptions& options_;
  std::vector<Turn> finished_;
  Turn current_;
  bool open_ = false;  // the current turn was opened by an input or holds something
};

// The items from `first` on folded, then windowed.
template <class Items>
Digest project_from(Items& items, std::size_t first, const ProjectionOptions& options) {
  Fold fold(options, items, first);
  for (std::size_t i = first; i < items.size(); ++i) fold.add(items[i]);
  return Digest{apply_window(std::move(fold).finish(), options.window_turns)};
}

}  // namespace

TranscriptItem TranscriptItem::from_context(ContextRecord record) {
  return TranscriptItem{
      Context{std::move(record.context_kind), std::move(record.body), std::move(record.ts)}};
}

Digest project(std::span<const TranscriptItem> items, const ProjectionOptions& options) {
  return project_from(items, first_kept_item(items, options.window_turns), options);
}

Digest project(std::vector<TranscriptItem>&& items, const ProjectionOptions& options) {
  return project_from(items, first_kept_item(items, options.window_turns), options);
}

std::vector<Turn> apply_window(std::vector<Turn> turns, std::uint64_t window) {
  if (window != ProjectionOptions::no_window) {
    std::uint64_t inputs = 0;
    for (std::size_t i = turns.size(); i-- > 0;) {
      if (turns[i].input && ++inputs > window) {
        turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(i + 1));
        break;
      }
    }
  }
  std::size_t bare = 0;
  while (bare < turns.size() && is_bare_boundary_turn(turns[bare])) ++bare;
  turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(bare));
  return turns;
}

std::string truncate_arg(std::string_view text, std::uint64_t max_chars) {
  return truncate_at(text, arg_cut(text, max_chars));
}

bool is_boundary_entry(const DigestEntry& entry) {
  return std::holds_alternative<DigestEntry::Boundary>(entry.value);
}

bool has_only_boundaries(const Turn& turn) {
  if (turn.entries.empty()) return false;
  for (const auto& entry : turn.entries) {
    if (!is_boundary_entry(entry)) return false;
  }
  return true;
}

bool is_bare_boundary_turn(const Turn& turn) { return !turn.input && has_only_boundaries(turn); }

}  // namespace kav::term
