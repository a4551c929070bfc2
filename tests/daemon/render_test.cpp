/*
 * Checks that render_digest and render_turns give the same text for the same turns. Each case pins
 * one line form: input, agent text, tool sprints, boundaries and context, along with how
 * whitespace collapses in them.
 */
#include "daemon/render.hpp"

#include <gtest/gtest.h>

namespace kav::daemon {
namespace {

using term::DigestEntry;
using term::ToolUse;
using term::Turn;

Turn make_turn(std::optional<std::string> input, std::vector<DigestEntry> entries) {
  Turn t;
  t.input = std::move(input);
  t.entries = std::move(entries);
  return t;
}

DigestEntry agent(std::string text) { return {DigestEntry::Agent{std::move(text)}}; }
DigestEntry sprint(std::vector<ToolUse> tools) {
  return {DigestEntry::ToolSprint{std::move(tools)}};
}
// The fixed timestamp passed here never appears in the expected text.
DigestEntry boundary(std::string kind) { return {DigestEntry::Boundary{std::move(kind), "2024"}}; }
DigestEntry context(std::string kind, std::string body) {
  return {DigestEntry::Context{std::move(kind), std::move(body), "2024"}};
}

TEST(Render, LineFormsInDigestOrder) {
  struct Case {
    const char* what;
    std::vector<Turn> turns;
    std::string text;
  };
  const Case cases[] = {
      {"empty digest", {}, ""},
      {"input and one tool",
       {make_turn("add a file", {sprint({{"Write", "src/a.rs"}})})},
       "\u00bb add a file\n  used: Write(src/a.rs)\n"},
      {"whitespace collapsed in input and agent text",
       {make_turn("  two\t words \n", {agent("line one\nline  two\r\n"), agent(" \n\t "),
                                       agent("\u00a0nbsp\u2003em ")})},
       "\u00bb two words\n  line one line two\n  nbsp em\n"},
      {"input that collapses to nothing still gives its line",
       {make_turn("", {}), make_turn(" \n", {})},
       "\u00bb \n\u00bb \n"},
      {"labels: bare name without an argument, arguments unchanged",
       {make_turn(std::nullopt, {sprint({{"Read", ""}, {"Bash", "ls  -la"}}), sprint({})})},
       "  used: Read, Bash(ls  -la)\n  used: \n"},
      {"boundary and context, timestamps never shown, kinds unchanged",
       {make_turn(std::nullopt, {boundary("compact")}),
        make_turn("next", {context("git  status", "M a.rs\n?? b.rs\n")})},
       "\u2500\u2500 /compact \u2500\u2500\n\u00bb next\n  + [git  status] M a.rs ?? b.rs\n"},
  };
  for (const auto& c : cases) {
    // Both entry points run on the same turns, so any difference between them fails the case.
    EXPECT_EQ(render_digest(term::Digest{c.turns}), c.text) << c.what;
    EXPECT_EQ(render_turns(c.turns), c.text) << c.what;
  }
}

TEST(Render, ToolLabel) {
  EXPECT_EQ(tool_label({"Grep", ""}), "Grep");
  // A non-empty argument is kept as it is, spaces included.
  EXPECT_EQ(tool_label({"Grep", " x "}), "Grep( x )");
}

}  // namespace
}  // namespace kav::daemon
