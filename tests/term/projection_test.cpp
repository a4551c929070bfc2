/*
 * Tests `project`, which folds a flat list of transcript items into a Digest of turns. Inputs open
 * turns, agent text and contexts become entries, consecutive tool uses gather into sprints, and a
 * window keeps the last few input turns. Each fold is checked both from a borrowed list and from
 * one handed over by value. A randomized test checks that windowing during the fold equals folding
 * everything and then calling `apply_window`.
 */
#include "term/projection.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "term/printers.hpp"

namespace kav::term {
namespace {

// Helpers fill only the fields a role uses and leave the others empty.
TranscriptItem input(std::string text) { return {DigestRecord{DigestRole::input, text, {}, {}}}; }
TranscriptItem agent(std::string text) { return {DigestRecord{DigestRole::agent, text, {}, {}}}; }
TranscriptItem tool(std::string name, std::string arg) {
  return {DigestRecord{DigestRole::tool, "", ToolRef{name, arg}, {}}};
}
// A tool record with no tool reference, which the fold skips.
TranscriptItem tool_without_tool() { return {DigestRecord{DigestRole::tool, "text", {}, {}}}; }
// Items and expected entries share the timestamp and body, so they compare equal.
TranscriptItem boundary(std::string kind) { return {TranscriptItem::Boundary{kind, "t0"}}; }
TranscriptItem context(std::string kind) { return {TranscriptItem::Context{kind, "body", {}}}; }

Turn turn(std::optional<std::string> in, std::vector<DigestEntry> entries = {}) {
  return Turn{std::move(in), std::move(entries)};
}
DigestEntry sprint(std::vector<ToolUse> tools) { return digest_entry_tool_sprint(tools); }
DigestEntry boundary_entry(std::string kind) {
  return DigestEntry{DigestEntry::Boundary{kind, "t0"}};
}
DigestEntry context_entry(std::string kind) {
  return DigestEntry{DigestEntry::Context{kind, "body", {}}};
}

// Options with only the window changed and the rest at their defaults.
ProjectionOptions window(std::uint64_t turns) {
  ProjectionOptions options;
  options.window_turns = turns;
  return options;
}

TEST(Projection, DefaultOptions) {
  // A window of three and sprint collapsing on are what the cases below assume when they pass `{}`
  // as options.
  EXPECT_EQ(ProjectionOptions{}, (ProjectionOptions{3, 25, true}));
}

// One input, an agent message and one tool give a single turn, matching the digest tests'
// scenario.
TEST(Projection, ScenarioRecords) {
  const std::vector<TranscriptItem> items = {input("add a file"), agent("on it"),
                                             tool("Write", "src/a.rs")};
  const Digest expected{
      {turn("add a file", {digest_entry_agent("on it"), sprint({{"Write", "src/a.rs"}})})}};
  EXPECT_EQ(project(items, {}), expected);
}

TEST(Projection, FoldsItemsIntoTurns) {
  struct Case {
    const char* name;
    std::vector<TranscriptItem> items;
    ProjectionOptions options;
    std::vector<Turn> turns;
  };
  // With collapsing off, each tool use becomes a sprint of its own.
  ProjectionOptions no_collapse;
  no_collapse.sprint_collapse = false;
  // Empty agent text and tool records without a tool are dropped without splitting a sprint.
  // Boundaries before any content are dropped, and later ones form a turn without input. Content
  // after a boundary starts another turn without input, and an agent message or context ends a
  // sprint.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"only skipped items", {agent(""), tool_without_tool()}, {}, {}},
      {"only boundaries", {boundary("boot"), boundary("clear")}, {}, {}},
      {"inputs without entries",
       {input("first"), input("second")},
       {},
       {turn("first"), turn("second")}},
      {"window of one", {input("first"), input("second")}, window(1), {turn("second")}},
      {"empty input is an input",
       {input(""), agent("a")},
       {},
       {turn("", {digest_entry_agent("a")})}},
      {"content after a boundary opens a turn without input",
       {input("i"), boundary("compact"), agent("a")},
       {},
       {turn("i"), turn({}, {boundary_entry("compact")}), turn({}, {digest_entry_agent("a")})}},
      {"leading boundary dropped", {boundary("boot"), input("i")}, {}, {turn("i")}},
      {"boundary between inputs kept",
       {input("1"), boundary("clear"), input("2")},
       {},
       {turn("1"), turn({}, {boundary_entry("clear")}), turn("2")}},
      {"window exposes a boundary at the front",
       {input("1"), boundary("clear"), input("2"), input("3"), input("4")},
       {},
       {turn("2"), turn("3"), turn("4")}},
      {"content before the first input",
       {context("plan"), agent("hello"), input("i")},
       {},
       {turn({}, {context_entry("plan"), digest_entry_agent("hello")}), turn("i")}},
      {"consecutive tools collapse",
       {input("i"), tool("A", "a"), tool("B", "b")},
       {},
       {turn("i", {sprint({{"A", "a"}, {"B", "b"}})})}},
      {"consecutive tools without collapse",
       {input("i"), tool("A", "a"), tool("B", "b")},
       no_collapse,
       {turn("i", {sprint({{"A", "a"}}), sprint({{"B", "b"}})})}},
      {"agent message splits a sprint",
       {input("i"), tool("A", "a"), agent("m"), tool("B", "b")},
       {},
       {turn("i", {sprint({{"A", "a"}}), digest_entry_agent("m"), sprint({{"B", "b"}})})}},
      {"context splits a sprint",
       {input("i"), tool("A", "a"), context("c"), tool("B", "b")},
       {},
       {turn("i", {sprint({{"A", "a"}}), context_entry("c"), sprint({{"B", "b"}})})}},
      {"skipped items keep a sprint whole",
       {input("i"), tool("A", "a"), tool_without_tool(), agent(""), tool("B", "b")},
       {},
       {turn("i", {sprint({{"A", "a"}, {"B", "b"}})})}},
      {"a blank agent text is kept",
       {input("i"), agent(" ")},
       {},
       {turn("i", {digest_entry_agent(" ")})}},
      {"fields the role does not use are ignored",
       {{DigestRecord{DigestRole::input, "i", ToolRef{"T", "x"}, "ts"}},
        {DigestRecord{DigestRole::tool, "ignored", ToolRef{"T", "x"}, "ts"}}},
       {},
       {turn("i", {sprint({{"T", "x"}})})}},
      {"no window keeps every turn but leading boundaries",
       {boundary("boot"), input("1"), input("2"), input("3"), input("4"), boundary("clear")},
       window(ProjectionOptions::no_window),
       {turn("1"), turn("2"), turn("3"), turn("4"), turn({}, {boundary_entry("clear")})}},
      {"window zero keeps what follows the last input turn",
       {input("1"), agent("a"), boundary("clear"), agent("b")},
       window(0),
       {turn({}, {digest_entry_agent("b")})}},
  };
  // Window zero, from the last case: the fold gives [1 with a], [clear], [b]. No input turn is
  // kept, so the boundary turn leads bare and goes, leaving [b].
  for (const auto& c : cases) {
    EXPECT_EQ(project(c.items, c.options).turns, c.turns) << c.name;
    // Items given up are taken from, to the same digest.
    EXPECT_EQ(project(std::vector(c.items), c.options).turns, c.turns) << c.name;
  }
}

// Arguments are trimmed of Unicode white space at both ends, then cut to at most `max` code
// points, with an ellipsis added only when something was cut.
TEST(Projection, ToolArgumentsAreTrimmedThenTruncated) {
  struct Case {
    std::string arg;
    std::uint64_t max;
    std::string stored;
  };
  // For example, "abcdef" with 5 keeps five characters plus the ellipsis, while "x" with 0 becomes
  // the ellipsis alone; DEL is kept, while U+0085 is trimmed.
  const std::vector<Case> cases = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde\u2026"},
      {"  abcde \t\n", 5, "abcde"},  // trailing blanks never cause a cut
      {"\u00A0x\u3000", 1, "x"},     // Unicode white space is trimmed too
      // White space at one end only, next to a visible character at the other.
      {"x \t", 5, "x"},
      {" x", 5, "x"},
      {"~\u3000", 5, "~"},
      {"\u0085!", 5, "!"},
      {"!a~", 5, "!a~"},
      {"\x7F ", 5, "\x7F"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},  // a two-byte character counts as one
      {"\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},
      {"x", 0, "\u2026"},
      {"", 0, ""},
      {"   ", 0, ""},
  };
  for (const auto& c : cases) {
    ProjectionOptions options;
    options.arg_truncation = c.max;
    const std::vector items{input("i"), tool("T", c.arg)};
    // Copied from, and taken from when given up.
    for (const Digest& digest : {project(items, options), project(std::vector(items), options)}) {
      ASSERT_EQ(digest.turns.size(), 1u);
      // The single turn must hold exactly one sprint carrying the stored argument.
      EXPECT_EQ(digest.turns[0].entries, std::vector{sprint({{"T", c.stored}})}) << c.arg;
    }
  }
  // Not trimmed when called directly.
  EXPECT_EQ(truncate_arg(" ab ", 3), " ab\u2026");
  // no_window as the limit means no cut at all.
  EXPECT_EQ(truncate_arg("abc", ProjectionOptions::no_window), "abc");
}

// The cases show the window keeps the turns after the input turn before the last `n` input turns,
// then drops leading bare boundary turns. A bare boundary turn has no input and only boundary
// entries, and an empty turn does not count as having only boundaries.
TEST(Projection, ApplyWindowOnGivenTurns) {
  const Turn bare = turn({}, {boundary_entry("boot")});
  const Turn boundary_and_context = turn({}, {boundary_entry("boot"), context_entry("c")});
  EXPECT_TRUE(is_bare_boundary_turn(bare));
  EXPECT_FALSE(is_bare_boundary_turn(turn("i", {boundary_entry("boot")})));
  EXPECT_FALSE(is_bare_boundary_turn(boundary_and_context));
  EXPECT_FALSE(has_only_boundaries(turn({})));

  // Only leading bare boundary turns go; one with other content stays and stops the removal.
  EXPECT_EQ(apply_window({bare, bare, boundary_and_context, bare, turn("i")}, 3),
            (std::vector{boundary_and_context, bare, turn("i")}));
  // Turns without input before a kept input turn stay.
  EXPECT_EQ(apply_window({turn("1"), turn({}), turn("2"), turn({}), turn("3")}, 2),
            (std::vector{turn({}), turn("2"), turn({}), turn("3")}));
  // With fewer input turns than the window allows, every turn is kept.
  EXPECT_EQ(apply_window({turn("1"), turn("2")}, 5), (std::vector{turn("1"), turn("2")}));
}

// The window must give the same digest as folding everything and windowing afterwards, whatever
// the mix of items.
TEST(Projection, WindowMatchesFoldingEverything) {
  // The fixed seed makes the 500 random lists the same on every run, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  const std::vector<TranscriptItem> pool = {input("in"),         input(""),      agent("a"),
                                            agent(""),           tool("T", "x"), tool("U", "y"),
                                            tool_without_tool(), context("c"),   boundary("clear")};
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (int round = 0; round < 500; ++round) {
    // Lists run from 0 to 23 items drawn from a pool of every item kind, including skipped ones
    // and empty inputs.
    std::vector<TranscriptItem> items(rng() % 24);
    for (auto& item : items) item = pool[pick(rng)];
    // The fold with no window is the reference each windowed fold must match.
    const auto everything = project(items, window(ProjectionOptions::no_window)).turns;
    for (std::uint64_t w : {0, 1, 2, 3, 5}) {
      ASSERT_EQ(project(items, window(w)).turns, apply_window(everything, w))
          << "round " << round << " window " << w;
    }
  }
}

}  // namespace
}  // namespace kav::term
