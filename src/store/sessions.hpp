#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_error.hpp"
#include "common/schema.hpp"

namespace kav::store {

// The event that a sessions.log line records.
enum class SessionTrigger { boot, clear, compact };

// "boot", "clear" or "compact".
std::string_view as_str(SessionTrigger trigger);

// One line of a session folder's "sessions.log".
struct SessionEntry {
  std::string ts;
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::boot;
  std::optional<std::string> cwd;
  bool operator==(const SessionEntry&) const = default;
};

inline constexpr std::string_view sessions_file_name = "sessions.log";

// Every line of folder/sessions.log that decodes, in file order. A missing or unreadable log, or
// one that is not valid UTF-8 up to its last line feed, reads as empty; lines that do not decode
// are skipped, and so is a last line without its line feed that is not UTF-8 (an append in
// progress).
std::vector<SessionEntry> read_sessions(const std::filesystem::path& folder);

// The last `n` entries of read_sessions, oldest first, read from the log's end: only its last
// MiB counts, and only the lines wholly in it. n = 0 does not read the file.
std::vector<SessionEntry> read_recent_sessions(const std::filesystem::path& folder, std::size_t n);

// One log line as a record.
std::expected<SessionEntry, json::JsonError> session_entry_from_json(std::string_view line);

}  // namespace kav::store

template <>
struct kav::schema::EnumSchema<kav::store::SessionTrigger> {
  using E = kav::store::SessionTrigger;
  static constexpr std::string_view name = "SessionTrigger";
  static constexpr std::array variants{
      Variant<E>{"boot", E::boot},
      Variant<E>{"clear", E::clear},
      Variant<E>{"compact", E::compact},
  };
};

template <>
struct kav::schema::Schema<kav::store::SessionEntry> {
  using T = kav::store::SessionEntry;
  static constexpr std::string_view name = "SessionEntry";
  static constexpr auto fields = std::tuple{
      required("ts", &T::ts),
      required("session_id", &T::session_id),
      required("trigger", &T::trigger),
      optional("cwd", &T::cwd),
  };
};
