#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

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

Turn default_turn();

// The compact summary of one session's transcript, oldest turn first.
struct Digest {
  std::vector<Turn> turns;

  bool operator==(const Digest&) const = default;
};

}  // namespace kav::term
