#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "common/json_error.hpp"
#include "common/schema.hpp"

namespace kav::store {

// The process id of a session: a number, or text when the writer had only text. No tag in JSON.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return {pid}; }
  static PidValue text(std::string pid) { return {std::move(pid)}; }
  bool is_number() const { return std::holds_alternative<std::uint32_t>(value); }
  bool operator==(const PidValue&) const = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
};

// The record in a session folder's "info.json".
struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  InfoJson() = default;
  // The five required values, pid as a number, every optional value absent.
  InfoJson(std::string id, std::string started, std::uint32_t pid, std::string session_id,
           std::string state);

  bool operator==(const InfoJson&) const = default;
};

inline constexpr std::string_view info_file_name = "info.json";

// A larger info.json reads as none: the record is a few hundred bytes.
inline constexpr std::size_t max_info_bytes = std::size_t{1} << 20;

// Replaces folder/info.json with the record as compact JSON (no trailing newline). The folder
// must exist.
std::expected<void, IoError> write_info(const std::filesystem::path& folder, const InfoJson& info);

// folder/info.json decoded, trying five times back to back (a writer may be replacing it); none
// when every attempt fails to read or decode it.
std::optional<InfoJson> read_info(const std::filesystem::path& folder);
// The same for the file itself, folder/info.json.
std::optional<InfoJson> read_info_file(const std::filesystem::path& file);

// The JSON text of a record, and a record from JSON text, as stored in info.json.
std::expected<std::string, json::JsonError> info_to_json(const InfoJson& info);
std::expected<InfoJson, json::JsonError> info_from_json(std::string_view text);

}  // namespace kav::store

template <>
struct kav::schema::Schema<kav::store::PsycheHostError> {
  using T = kav::store::PsycheHostError;
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr auto fields = std::tuple{
      required("reason", &T::reason),
      required("ts", &T::ts),
      required("attempts", &T::attempts),
  };
};

template <>
struct kav::schema::Schema<kav::store::InfoJson> {
  using T = kav::store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  // In the array form the first nine values must be there (null for an absent optional one);
  // the later ones may be left off the end.
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("started", &T::started),
      required("pid", &T::pid),
      required("session_id", &T::session_id),
      required("state", &T::state),
      optional("parent_pid", &T::parent_pid).required_in_array(),
      optional("cwd", &T::cwd).required_in_array(),
      optional("status", &T::status).required_in_array(),
      optional("last_active_ms", &T::last_active_ms).required_in_array(),
      optional("driven_by", &T::driven_by),
      optional("viewer_count", &T::viewer_count),
      optional("rest_state", &T::rest_state),
      optional("dormant_since_ms", &T::dormant_since_ms),
      optional("auto_suspend_after_ms", &T::auto_suspend_after_ms),
      optional("resources", &T::resources),
      optional("home_subnet", &T::home_subnet),
      optional("adapter", &T::adapter),
      optional("psyche_host_error", &T::psyche_host_error),
      optional("controllable", &T::controllable),
      optional("input_backpressure", &T::input_backpressure),
  };
};

// No tag in JSON: a number when it fits, else text.
template <>
struct kav::schema::VariantSchema<kav::store::PidValue> {
  using T = kav::store::PidValue;
  static constexpr std::string_view name = "PidValue";
  static constexpr Tagging tagging = Tagging::untagged;
  static constexpr auto member = &T::value;
  static constexpr auto alternatives =
      std::tuple{alternative<std::uint32_t>("Number"), alternative<std::string>("Text")};
};
