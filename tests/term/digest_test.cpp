/*
 * Tests the JSON form of Digest and its parts: the exact compact text written, a round trip
 * through both an in-memory value and text, the error messages for malformed input, the debug
 * form, and equality. `compact` checks the text writer against the value writer on every use, and
 * reads are compared by their debug string or error message. A change to either writer or the
 * reader therefore shows up as a plain text difference.
 */
#include "term/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_schema.hpp"
#include "term/printers.hpp"

namespace kav::term {
namespace {

// One turn with an agent message and a one-tool sprint, shared by the writing, round-trip and
// debug-form tests.
Digest scenario_digest() {
  return Digest{
      {Turn{"add a file",
            {digest_entry_agent("on it"), digest_entry_tool_sprint({{"Write", "src/a.rs"}})}}}};
}

// The compact text, written both ways: through an in-memory value and straight into text.
std::string compact(const Digest& digest) {
  // Both writers must give identical text, so every expectation on `compact` also checks them
  // against each other.
  const std::string via_value = json::write(digest).dump();
  EXPECT_EQ(json::write_text(digest), via_value);
  return via_value;
}

TEST(DigestJson, WrittenForm) {
  // An empty digest still writes its turns array.
  EXPECT_EQ(compact(Digest{}), R"({"turns":[]})");
  EXPECT_EQ(compact(scenario_digest()),
            R"({"turns":[{"input":"add a file","entries":[{"Agent":"on it"},)"
            R"({"ToolSprint":[{"name":"Write","arg":"src/a.rs"}]}]}]})");
  // Covers an absent input beside an empty one, an absent boundary timestamp, a present context
  // timestamp and an empty sprint.
  const Digest other{
      {Turn{{},
            {DigestEntry{DigestEntry::Boundary{"boot", {}}},
             DigestEntry{DigestEntry::Context{"plan", "b", "t1"}}, digest_entry_tool_sprint({})}},
       Turn{"", {}}}};
  // Entries are written as single-key maps named by their kind, and absent optionals appear as
  // null rather than being left out.
  EXPECT_EQ(compact(other),
            R"({"turns":[{"input":null,"entries":[{"Boundary":{"kind":"boot","ts":null}},)"
            R"({"Context":{"kind":"plan","body":"b","ts":"t1"}},{"ToolSprint":[]}]},)"
            R"({"input":"","entries":[]}]})");
}

// Reading what was written, from a value and from text, gives back an equal digest, including
// empty strings, escapes, newlines and non-ASCII text.
TEST(DigestJson, RoundTrip) {
  const std::vector<Digest> digests = {
      Digest{},
      scenario_digest(),
      Digest{{Turn{{}, {DigestEntry{DigestEntry::Boundary{"clear", "2024-01-01"}}}},
              Turn{"", {DigestEntry{DigestEntry::Context{"k", "", {}}}, digest_entry_agent("")}},
              Turn{"caf\u00e9 \"\\\n", {digest_entry_tool_sprint({{"A", "x"}, {"B", ""}})}}}},
  };
  for (const auto& digest : digests) {
    EXPECT_EQ(json::read_value<Digest>(json::write(digest)), digest);
    EXPECT_EQ(json::read_text<Digest>(compact(digest)), digest);
  }
}

// Reads `text` into an in-memory value, then into T; gives the debug form or the error message.
template <class T>
std::string read(const std::string& text) {
  // Parsing first means the reader sees only the parsed value, in which a repeated key has already
  // been reduced to one.
  const auto value = json::read_value<T>(json::Value::parse(text));
  // A failed read becomes `error: ` plus its message, so successes and failures compare as plain
  // strings.
  return value ? schema::debug_string(*value) : "error: " + value.error().to_string();
}

// An entry reads from a map with exactly one known key; a bare string only names a variant and
// fails for every kind here. Records read from a map or a positional array, and unknown fields
// inside a record or variant body are ignored.
TEST(DigestJson, Reading) {
  struct Case {
    std::string (*reader)(const std::string&);
    std::string json;
    std::string expected;
  };
  const std::string kinds = "expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`";
  const std::string single_key = "error: invalid value: map, expected map with a single key";
  // Messages are compared whole, so their exact wording is part of what these cases fix.
  const std::vector<Case> cases = {
      // Entries.
      {read<DigestEntry>, R"({"Agent":"hi"})", R"(Agent("hi"))"},
      {read<DigestEntry>, R"({"ToolSprint":[]})", "ToolSprint([])"},
      {read<DigestEntry>, R"({"ToolSprint":[["a","b"],{"arg":"d","name":"c","x":1}]})",
       R"(ToolSprint([ToolUse { name: "a", arg: "b" }, ToolUse { name: "c", arg: "d" }]))"},
      {read<DigestEntry>, R"({"Boundary":{"kind":"boot","extra":[1]}})",
       R"(Boundary { kind: "boot", ts: None })"},
      {read<DigestEntry>, R"({"Context":{"ts":"t","body":"b","kind":"k"}})",
       R"(Context { kind: "k", body: "b", ts: Some("t") })"},
      // A repeated key has already collapsed to its last value in a parsed value.
      {read<DigestEntry>, R"({"Agent":"a","Agent":"b"})", R"(Agent("b"))"},
      {read<DigestEntry>, "{}", single_key},
      {read<DigestEntry>, R"({"Agent":"a","ToolSprint":[]})", single_key},
      {read<DigestEntry>, R"({"Bogus":1,"Agent":"a"})", single_key},
      {read<DigestEntry>, R"({"Bogus":1})", "error: unknown variant `Bogus`, " + kinds},
      {read<DigestEntry>, R"({"agent":"x"})", "error: unknown variant `agent`, " + kinds},
      {read<DigestEntry>, R"("Nope")", "error: unknown variant `Nope`, " + kinds},
      {read<DigestEntry>, R"("Agent")",
       "error: invalid type: unit variant, expected newtype variant"},
      {read<DigestEntry>, R"("ToolSprint")",
       "error: invalid type: unit variant, expected newtype variant"},
      {read<DigestEntry>, R"("Context")",
       "error: invalid type: unit variant, expected struct variant"},
      {read<DigestEntry>, "null", "error: invalid type: null, expected string or map"},
      {read<DigestEntry>, R"(["Agent","a"])",
       "error: invalid type: sequence, expected string or map"},
      {read<DigestEntry>, R"({"Boundary":["boot",null]})",
       "error: invalid type: sequence, expected struct variant"},
      {read<DigestEntry>, R"({"Boundary":"boot"})",
       "error: invalid type: string \"boot\", expected struct variant"},
      {read<DigestEntry>, R"({"Context":{"kind":"k"}})", "error: missing field `body`"},
      {read<DigestEntry>, R"({"Agent":5})", "error: invalid type: integer `5`, expected a string"},
      {read<DigestEntry>, R"({"ToolSprint":{}})", "error: invalid type: map, expected a sequence"},
      // Records.
      {read<Turn>, R"({"entries":[],"other":{}})", "Turn { input: None, entries: [] }"},
      {read<Turn>, R"({"input":null,"entries":[]})", "Turn { input: None, entries: [] }"},
      {read<Turn>, R"({"input":"","entries":[]})", R"(Turn { input: Some(""), entries: [] })"},
      {read<Turn>, R"([null,[{"Agent":"a"}]])", R"(Turn { input: None, entries: [Agent("a")] })"},
      {read<Turn>, "[null]", "error: invalid length 1, expected struct Turn with 2 elements"},
      {read<Turn>, "[null,[],1]", "error: invalid length 3, expected fewer elements in array"},
      {read<Turn>, R"({"input":"x"})", "error: missing field `entries`"},
      {read<Turn>, R"({"input":5,"entries":[]})",
       "error: invalid type: integer `5`, expected a string"},
      {read<Turn>, R"("x")", "error: invalid type: string \"x\", expected struct Turn"},
      {read<Digest>, "[[]]", "Digest { turns: [] }"},
      {read<Digest>, "[]", "error: invalid length 0, expected struct Digest with 1 element"},
      {read<Digest>, "7", "error: invalid type: integer `7`, expected struct Digest"},
      {read<Digest>, R"({"turns":null})", "error: invalid type: null, expected a sequence"},
      {read<ToolUse>, R"({"name":"a"})", "error: missing field `arg`"},
      {read<ToolUse>, R"(["a"])",
       "error: invalid length 1, expected struct ToolUse with 2 elements"},
      {read<ToolUse>, R"({"name":"a","arg":null})", "error: invalid type: null, expected a string"},
  };
  // The JSON is streamed with each failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.json), c.expected) << c.json;
}

TEST(Digest, DebugForm) {
  // Nested values print inline, lists in brackets and present optionals as Some(...).
  EXPECT_EQ(schema::debug_string(scenario_digest()),
            R"(Digest { turns: [Turn { input: Some("add a file"), entries: [Agent("on it"), )"
            R"(ToolSprint([ToolUse { name: "Write", arg: "src/a.rs" }])] }] })");
  EXPECT_EQ(schema::debug_string(DigestEntry{DigestEntry::Boundary{"boot", {}}}),
            R"(Boundary { kind: "boot", ts: None })");
  EXPECT_EQ(schema::debug_string(DigestEntry{DigestEntry::Context{"k", "a\"b\\c\n\x01", "t"}}),
            R"(Context { kind: "k", body: "a\"b\\c\n\u{1}", ts: Some("t") })");
}

// Equality is by kind, by every field value and by entry order, as the checks below show one at a
// time.
TEST(Digest, Equality) {
  const DigestEntry boundary{DigestEntry::Boundary{"boot", {}}};
  const DigestEntry boundary_empty_ts{DigestEntry::Boundary{"boot", ""}};
  const DigestEntry context{DigestEntry::Context{"boot", "", {}}};
  // An absent timestamp is not equal to an empty one, and the same holds for a turn's input below.
  EXPECT_NE(boundary, boundary_empty_ts);
  EXPECT_NE(boundary, context);  // different kinds, even with matching fields
  EXPECT_NE(digest_entry_agent("x"), digest_entry_tool_sprint({}));
  EXPECT_NE((Turn{"", {}}), Turn{});

  const Digest digest{{Turn{"i", {boundary, digest_entry_agent("a")}}}};
  Digest copy = digest;
  EXPECT_EQ(copy, digest);
  copy.turns[0].entries = {digest_entry_agent("a"), boundary};
  EXPECT_NE(copy, digest);  // order matters
  copy = digest;
  // Changing the copy through its variant must leave the source untouched, which the last check
  // confirms.
  std::get<DigestEntry::Boundary>(copy.turns[0].entries[0].value).ts = "t";
  EXPECT_NE(copy, digest);  // a copy is independent of its source
  EXPECT_EQ(digest.turns[0].entries[0], boundary);
}

}  // namespace
}  // namespace kav::term
