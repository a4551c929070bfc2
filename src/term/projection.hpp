#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "term/digest.hpp"
#include "term/records.hpp"

namespace kav::term {

// One input item of the projection, in the order the caller merged them.
struct TranscriptItem {
  struct Context {
    std::string kind;
    std::string body;
    std::optional<std::string> ts;
    bool operator==(const Context&) const = default;
  };
  // The start of a later run of the session.
  struct Boundary {
    std::string kind;
    std::optional<std::string> ts;
    bool operator==(const Boundary&) const = default;
  };

  std::variant<DigestRecord, Context, Boundary> value;

  static TranscriptItem from_context(ContextRecord record);

  bool operator==(const TranscriptItem&) const = default;
};

struct ProjectionOptions {
  // The window size that keeps every turn.
  static constexpr std::uint64_t no_window = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t window_turns = 3;     // turns with an input that the digest keeps
  std::uint64_t arg_truncation = 25;  // most characters of a tool argument kept
  bool sprint_collapse = true;        // consecutive tool uses share one sprint

  bool operator==(const ProjectionOptions&) const = default;
};

// Folds the items into turns and keeps the window of the latest turns with an input. Never fails.
Digest project(std::span<const TranscriptItem> items, const ProjectionOptions& options);
// The same, taking the items' texts instead of copying them.
Digest project(std::vector<TranscriptItem>&& items, const ProjectionOptions& options);

// Keeps the last `window` turns with an input and what follows the turn before them, then drops
// the bare boundary turns at the front.
std::vector<Turn> apply_window(std::vector<Turn> turns, std::uint64_t window);

// The first `max_chars` characters (scalar values) of `text`, followed by U+2026 when it was cut.
std::string truncate_arg(std::string_view text, std::uint64_t max_chars);

bool is_boundary_entry(const DigestEntry& entry);
// The entry list is not empty and holds only boundaries.
bool has_only_boundaries(const Turn& turn);
// A turn without input that holds only boundaries.
bool is_bare_boundary_turn(const Turn& turn);

}  // namespace kav::term
