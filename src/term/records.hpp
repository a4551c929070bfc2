#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kav::term {

// Who or what a transcript record line records.
enum class DigestRole { input, agent, tool };

// The `tool` object of a record line.
struct ToolRef {
  std::string name;
  std::string arg;

  bool operator==(const ToolRef&) const = default;
};

// One record line of a transcript. `text` serves the input and agent roles, `tool` the tool role;
// the other field is carried but never read.
struct DigestRecord {
  DigestRole role = DigestRole::input;
  std::string text;
  std::optional<ToolRef> tool;
  std::optional<std::string> ts;

  bool operator==(const DigestRecord&) const = default;
};

// One context line: a line whose object has the key `context_kind`.
struct ContextRecord {
  std::string context_kind;
  std::string body;
  std::optional<std::string> ts;

  bool operator==(const ContextRecord&) const = default;
};

// Why a record line was refused.
struct ContractRecordError {
  // The line is not a readable record; `message` is the JSON reader's, with its position.
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  // A tool record without its `tool` object.
  struct MissingTool {
    bool operator==(const MissingTool&) const = default;
  };

  std::variant<Invalid, MissingTool> value;

  // The reason printed in the daemon's skip diagnostic.
  std::string to_string() const;

  bool operator==(const ContractRecordError&) const = default;
};

// One line of text (untrimmed) into a record; a tool record without a tool is refused.
std::expected<DigestRecord, ContractRecordError> parse_record_line(std::string_view line);

// A context line, or nothing when the line is not a JSON object with the key `context_kind` or
// does not read as a context record.
std::optional<ContextRecord> parse_context_line(std::string_view line);

}  // namespace kav::term
