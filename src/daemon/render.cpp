/*
 * Renders a digest as plain text. render_turns writes each turn's input as a line marked "»", then
 * visits every entry with EntryLine. EntryLine appends at most one line per entry to the same
 * output string. Texts pass through collapse_white_space before they are written.
 */
#include "daemon/render.hpp"

#include <variant>

#include "common/unicode.hpp"

namespace kav::daemon {

namespace {

struct EntryLine {
  std::string& out;

  void operator()(const term::DigestEntry::Agent& agent) const {
    std::string text = collapse_white_space(agent.text);
    // An agent text that collapses to nothing writes no line at all, while a context entry always
    // writes one.
    if (text.empty()) return;
    out += "  ";
    out += text;
    out += '\n';
  }
  void operator()(const term::DigestEntry::ToolSprint& sprint) const {
    out += "  used: ";
    for (std::size_t i = 0; i < sprint.tools.size(); ++i) {
      if (i) out += ", ";
      out += tool_label(sprint.tools[i]);
    }
    out += '\n';
  }
  void operator()(const term::DigestEntry::Boundary& boundary) const {
    // A boundary of kind "clear" gives "── /clear ──".
    out += "\u2500\u2500 /";
    out += boundary.kind;
    out += " \u2500\u2500\n";
  }
  void operator()(const term::DigestEntry::Context& context) const {
    out += "  + [";
    out += context.kind;
    out += "] ";
    out += collapse_white_space(context.body);
    out += '\n';
  }
};

}  // namespace

std::string tool_label(const term::ToolUse& use) {
  if (use.arg.empty()) return use.name;
  return use.name + "(" + use.arg + ")";
}

std::string render_turns(std::span<const term::Turn> turns) {
  std::string out;
  for (const auto& turn : turns) {
    if (turn.input) {
      out += "\u00bb ";
      out += collapse_white_space(*turn.input);
      out += '\n';
    }
    // Entries follow their turn's input in stored order.
    for (const auto& entry : turn.entries) std::visit(EntryLine{out}, entry.value);
  }
  return out;
}

std::string render_digest(const term::Digest& digest) { return render_turns(digest.turns); }

}  // namespace kav::daemon
