#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/schema.hpp"

namespace kav::term {

// One tool use inside a sprint; `arg` is already trimmed and shortened by the projection.
struct ToolUse {
  std::string name;
  std::string arg;

  bool operator==(const ToolUse&) const = default;
};

// One entry of a turn. The alternatives keep the order Agent, ToolSprint, Boundary, Context: it is
// the order in which the reader names them in its unknown-kind message.
struct DigestEntry {
  struct Agent {
    std::string text;
    bool operator==(const Agent&) const = default;
  };
  struct ToolSprint {
    std::vector<ToolUse> tools;
    bool operator==(const ToolSprint&) const = default;
  };
  struct Boundary {
    std::string kind;  // the trigger of the run that starts here: boot, clear or compact
    std::optional<std::string> ts;
    bool operator==(const Boundary&) const = default;
  };
  struct Context {
    std::string kind;
    std::string body;
    std::optional<std::string> ts;
    bool operator==(const Context&) const = default;
  };

  std::variant<Agent, ToolSprint, Boundary, Context> value;

  bool operator==(const DigestEntry&) const = default;
};

DigestEntry digest_entry_agent(std::string text);
DigestEntry digest_entry_tool_sprint(std::vector<ToolUse> tools);

// A turn opened by a user input, or one without input (opened by a boundary, or content that came
// before any input or after a boundary).
struct Turn {
  std::optional<std::string> input;
  std::vector<DigestEntry> entries;

  bool operator==(const Turn&) const = default;
};

// The compact summary of one session's transcript, oldest turn first.
struct Digest {
  std::vector<Turn> turns;

  bool operator==(const Digest&) const = default;
};

}  // namespace kav::term

// JSON form: every field is written, absent optionals as null. Read from an in-memory value by
// the daemon's client; a record may also be given as an array of its fields.
template <>
struct kav::schema::Schema<kav::term::ToolUse> {
  using T = kav::term::ToolUse;
  static constexpr std::string_view name = "ToolUse";
  static constexpr auto fields = std::tuple{required("name", &T::name), required("arg", &T::arg)};
};

template <>
struct kav::schema::Schema<kav::term::Turn> {
  using T = kav::term::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields = std::tuple{optional("input", &T::input).required_in_array(),
                                            required("entries", &T::entries)};
  static constexpr bool absent_as_null = true;
};

template <>
struct kav::schema::Schema<kav::term::Digest> {
  using T = kav::term::Digest;
  static constexpr std::string_view name = "Digest";
  static constexpr auto fields = std::tuple{required("turns", &T::turns)};
};

// The two record payloads of an entry; their debug form is named by the entry kind.
template <>
struct kav::schema::Schema<kav::term::DigestEntry::Boundary> {
  using T = kav::term::DigestEntry::Boundary;
  static constexpr std::string_view name = "Boundary";
  static constexpr std::string_view expecting = "struct variant";
  static constexpr auto fields = std::tuple{required("kind", &T::kind), optional("ts", &T::ts)};
  static constexpr bool absent_as_null = true;
};

template <>
struct kav::schema::Schema<kav::term::DigestEntry::Context> {
  using T = kav::term::DigestEntry::Context;
  static constexpr std::string_view name = "Context";
  static constexpr std::string_view expecting = "struct variant";
  static constexpr auto fields =
      std::tuple{required("kind", &T::kind), required("body", &T::body), optional("ts", &T::ts)};
  static constexpr bool absent_as_null = true;
};

// An entry is externally tagged: a map whose one key is the kind and whose value the payload.
template <>
struct kav::schema::VariantSchema<kav::term::DigestEntry> {
  using T = kav::term::DigestEntry;
  static constexpr std::string_view name = "DigestEntry";
  static constexpr Tagging tagging = Tagging::external;
  static constexpr auto member = &T::value;
  static constexpr auto alternatives =
      std::tuple{newtype("Agent", &T::Agent::text), newtype("ToolSprint", &T::ToolSprint::tools),
                 alternative<T::Boundary>("Boundary"), alternative<T::Context>("Context")};
};
