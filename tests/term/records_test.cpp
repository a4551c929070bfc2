/*
 * Tests parse_record_line, which reads one JSON line into a DigestRecord or a ContractRecordError,
 * and parse_context_line, which picks out context lines as a ContextRecord or yields nullopt.
 * Table cases pair each input line with its exact expected result. Invalid errors are compared by
 * full message, including the trailing line and column. The last test checks that a line whose
 * context_kind is not a text is not a context line and is read by the record rules instead.
 */
#include "term/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/printers.hpp"

namespace kav::term {
namespace {

using Result = std::expected<DigestRecord, ContractRecordError>;

// Builds the Invalid alternative so expected errors can be written inline and compared whole,
// position suffix included.
ContractRecordError invalid(std::string message) {
  return {ContractRecordError::Invalid{std::move(message)}};
}
// MissingTool carries no message, so one shared value serves every case where role is tool but no
// usable tool object is present.
const ContractRecordError missing_tool{ContractRecordError::MissingTool{}};

TEST(RecordLine, ScenarioLines) {
  // Input and agent lines carry only text; a tool line with no text gets an empty one and its
  // ToolRef.
  EXPECT_EQ(parse_record_line(R"({"role":"input","text":"add a file"})"),
            Result(DigestRecord{DigestRole::input, "add a file", {}, {}}));
  EXPECT_EQ(parse_record_line(R"({"role":"agent","text":"on it"})"),
            Result(DigestRecord{DigestRole::agent, "on it", {}, {}}));
  EXPECT_EQ(parse_record_line(R"({"role":"tool","tool":{"name":"Write","arg":"src/a.rs"}})"),
            Result(DigestRecord{DigestRole::tool, "", ToolRef{"Write", "src/a.rs"}, {}}));
}

TEST(RecordLine, Reading) {
  struct Case {
    std::string line;
    Result expected;
  };
  // Leading and trailing whitespace is accepted, unknown keys such as "Text" are skipped, and an
  // array is read by position as role, text, tool, ts, with absent trailing entries left empty. A
  // tool of null counts as missing, not as a type error. Columns point at the offending byte. For
  // `{"role":"boss"}`, the brace is column 1 and the name's quotes are 2 and 7. The colon is 8 and
  // the value's opening quote is 9. The four letters take 10 to 13, so the error lands on the
  // closing quote at 14.
  const std::vector<Case> cases = {
      {R"(  {"role":"agent","ts":"2024-05-01T10:00:00Z","text":"caf\u00e9 \"q\""}  )",
       DigestRecord{DigestRole::agent, "caf\u00e9 \"q\"", {}, "2024-05-01T10:00:00Z"}},
      {R"({"role":"agent"})", DigestRecord{DigestRole::agent, "", {}, {}}},
      {R"({"role":{"agent":null},"text":"hi","ts":null})",
       DigestRecord{DigestRole::agent, "hi", {}, {}}},
      {R"({"extra":{"a":[1,{"b":null}]},"role":"input","Text":5,"text":"x"})",
       DigestRecord{DigestRole::input, "x", {}, {}}},
      // Fields the role does not use are kept as given.
      {R"({"role":"input","text":"x","tool":{"name":"T"}})",
       DigestRecord{DigestRole::input, "x", ToolRef{"T", ""}, {}}},
      {R"({"role":"tool","text":"t","tool":["W"]})",
       DigestRecord{DigestRole::tool, "t", ToolRef{"W", ""}, {}}},
      {R"(["tool","",["W","a"],"ts"])",
       DigestRecord{DigestRole::tool, "", ToolRef{"W", "a"}, "ts"}},
      {R"(["input"])", DigestRecord{DigestRole::input, "", {}, {}}},

      {R"({"role":"tool"})", std::unexpected(missing_tool)},
      {R"({"role":"tool","tool":null,"text":"x"})", std::unexpected(missing_tool)},
      {R"({"role":"boss"})",
       std::unexpected(invalid("unknown variant `boss`, expected one of `input`, `agent`, `tool` "
                               "at line 1 column 14"))},
      {R"({"role":"Input"})",
       std::unexpected(invalid("unknown variant `Input`, expected one of `input`, `agent`, `tool` "
                               "at line 1 column 15"))},
      {R"({"role":"agent","text":null})",
       std::unexpected(invalid("invalid type: null, expected a string at line 1 column 27"))},
      {R"({"Role":"input"})", std::unexpected(invalid("missing field `role` at line 1 column 16"))},
      {R"({"role":"input","role":"agent"})",
       std::unexpected(invalid("duplicate field `role` at line 1 column 22"))},
      {R"({"role":"tool","tool":{"arg":"x"}})",
       std::unexpected(invalid("missing field `name` at line 1 column 33"))},
      {R"({"role":"tool","tool":"Write"})",
       std::unexpected(
           invalid("invalid type: string \"Write\", expected struct ToolRef at line 1 column 29"))},
      {R"({"role":"agent","ts":5})",
       std::unexpected(
           invalid("invalid type: integer `5`, expected a string at line 1 column 22"))},
      {"5", std::unexpected(invalid(
                "invalid type: integer `5`, expected struct DigestRecord at line 1 column 1"))},
      {"[]",
       std::unexpected(invalid(
           "invalid length 0, expected struct DigestRecord with 4 elements at line 1 column 2"))},
      {R"(["input","a",null,null,1])",
       std::unexpected(
           invalid("invalid length 5, expected fewer elements in array at line 1 column 25"))},
  };
  // Streaming the line names the failing input in the report.
  for (const auto& c : cases) EXPECT_EQ(parse_record_line(c.line), c.expected) << c.line;
}

// Syntax errors are the JSON library's own wording, in the same shape.
TEST(RecordLine, SyntaxErrorsAreInvalid) {
  // Empty, blank, trailing text, unclosed object, and a string holding a byte that is not valid
  // UTF-8.
  for (std::string line : {"", "   ", R"({"role":"input"} x)", R"({"role":"input")",
                           "{\"role\":\"agent\",\"text\":\"\xC3\"}"}) {
    const auto result = parse_record_line(line);
    ASSERT_FALSE(result) << line;
    // Syntax failures must map to Invalid, never to MissingTool.
    const auto* error = std::get_if<ContractRecordError::Invalid>(&result.error().value);
    ASSERT_NE(error, nullptr) << line;
    EXPECT_NE(error->message.find(" at line 1 column "), std::string::npos) << error->message;
    // The library's exception prefix must not leak into the message.
    EXPECT_EQ(error->message.find("json.exception"), std::string::npos) << error->message;
  }
}

TEST(RecordLine, DisplayTexts) {
  // Invalid messages are shown behind a fixed prefix; MissingTool has its own fixed text.
  EXPECT_EQ(invalid("missing field `role` at line 1 column 2").to_string(),
            "not a valid contract record: missing field `role` at line 1 column 2");
  EXPECT_EQ(missing_tool.to_string(), "role \"tool\" without a `tool` object");
}

TEST(ContextLine, Reading) {
  struct Case {
    std::string line;
    std::optional<ContextRecord> expected;
  };
  // A context line is a top-level object with exactly one context_kind key holding a string. Body,
  // if present, must be a string, while ts may be null. Arrays, duplicates, nested keys, trailing
  // text and empty input all give nullopt.
  const std::vector<Case> cases = {
      {R"({"context_kind":"plan","body":"b","ts":"t1"})", ContextRecord{"plan", "b", "t1"}},
      {R"({"role":"input","context_kind":"plan"})", ContextRecord{"plan", "", {}}},
      {R"({"ts":null,"context_kind":"k","extra":[{"context_kind":1}]})",
       ContextRecord{"k", "", {}}},
      {R"(["k","b"])", std::nullopt},  // an array is never a context line
      {R"({"context_kind":5})", std::nullopt},
      {R"({"context_kind":null,"body":"b"})", std::nullopt},
      {R"({"context_kind":"k","body":null})", std::nullopt},
      {R"({"context_kind":"k","context_kind":"k"})", std::nullopt},
      {R"({"nested":{"context_kind":"k"}})", std::nullopt},
      // The key is found past values of every shape, and when written with an escape.
      {R"({"a":[1,[2,{}]],"b":{},"c":[],"d":{"context_kind":"x"},"context_kind":"k"})",
       ContextRecord{"k", "", {}}},
      {R"({"context\u005fkind":"k"})", ContextRecord{"k", "", {}}},
      {"{}", std::nullopt},
      {R"({"role":"input","text":"x"})", std::nullopt},
      {R"({"context_kind":"k"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_context_line(c.line), c.expected) << c.line;
}

// A line whose context_kind is not a text is judged by the record rules.
TEST(ContextLine, NonTextKindFallsToRecordRules) {
  // With context_kind null the line is not a context line, so role and text decide it.
  EXPECT_EQ(parse_record_line(R"({"context_kind":null,"role":"agent","text":"a"})"),
            Result(DigestRecord{DigestRole::agent, "a", {}, {}}));
  // A non-text context_kind with no role fails as a record.
  EXPECT_FALSE(parse_record_line(R"({"context_kind":5})"));
}

}  // namespace
}  // namespace kav::term
