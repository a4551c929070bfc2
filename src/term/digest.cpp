/*
 * Builds the Agent and ToolSprint digest entries; the projection's fold uses them, moving its text
 * or tool list into each entry.
 */
#include "term/digest.hpp"

#include <utility>

namespace kav::term {

DigestEntry digest_entry_agent(std::string text) {
  return DigestEntry{DigestEntry::Agent{std::move(text)}};
}

DigestEntry digest_entry_tool_sprint(std::vector<ToolUse> tools) {
  return DigestEntry{DigestEntry::ToolSprint{std::move(tools)}};
}

}  // namespace kav::term
