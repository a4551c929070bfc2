#pragma once

// A plain-text view of a digest: one line per input, agent message, tool sprint, boundary and
// context entry, each ending with a line feed.

#include <span>
#include <string>

#include "term/digest.hpp"

namespace kav::daemon {

std::string render_digest(const term::Digest& digest);
std::string render_turns(std::span<const term::Turn> turns);

// "name", or "name(arg)" when the argument is not empty.
std::string tool_label(const term::ToolUse& use);

}  // namespace kav::daemon
