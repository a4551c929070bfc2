// The block-scanning tokenizer against the scalar one it replaced: on transcript lines like the
// benchmark's and on broken variants of them, the same tokens, the same records and the same
// error messages.

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/json_schema.hpp"
#include "common/unicode.hpp"
#include "reference_tokenizer.hpp"
#include "term/printers.hpp"
#include "term/records.hpp"

namespace kav::term {
namespace {

using Result = std::expected<DigestRecord, ContractRecordError>;

Result reference_record(std::string_view line) {
  using Error = ContractRecordError;
  json::TokenList tokens;
  std::deque<std::string> store;
  if (auto error = reference::tokenize(line, tokens, store)) {
    return std::unexpected(Error{Error::Invalid{error->to_string()}});
  }
  json::Reader reader(tokens);
  DigestRecord record;
  if (!json::read_into(reader, record)) {
    return std::unexpected(Error{Error::Invalid{reader.take_error().to_string()}});
  }
  if (record.role == DigestRole::tool && !record.tool) {
    return std::unexpected(Error{Error::MissingTool{}});
  }
  return record;
}

std::optional<ContextRecord> reference_context(std::string_view line) {
  json::TokenList tokens;
  std::deque<std::string> store;
  if (reference::tokenize(line, tokens, store) || tokens.size() == 0 ||
      tokens.tokens[0].type != json::TokenType::begin_object) {
    return std::nullopt;
  }
  std::size_t depth = 0;
  bool named = false;
  for (std::size_t i = 0; i < tokens.size() && !named; ++i) {
    const auto type = tokens.tokens[i].type;
    if (type == json::TokenType::begin_object || type == json::TokenType::begin_array) ++depth;
    if (type == json::TokenType::end_object || type == json::TokenType::end_array) --depth;
    named = depth == 1 && type == json::TokenType::key && tokens.at(i).text == "context_kind";
  }
  if (!named) return std::nullopt;
  json::Reader reader(tokens);
  ContextRecord record;
  if (!json::read_into(reader, record)) return std::nullopt;
  return record;
}

// Lines as the benchmark makes them, with \u escapes and characters past the BMP as well.
std::vector<std::string> transcript_lines(std::size_t count) {
  const char* const words[] = {
      "the",        "file",       "function", "returns",    "error",  "value",
      "test",       "build",      "schema",   "caf\u00e9",  "\u2192", "r\u00e9sum\u00e9",
      "\"quoted\"", "path\\to",   "x=1;",     "\U0001F600", "\t",     "\u0800\uFFFD",
      "\uD7FF",     "\U0010FFFF",
  };
  std::mt19937_64 rng(7);
  const auto sentence = [&](std::size_t min_chars, std::size_t max_chars) {
    const std::size_t want = min_chars + rng() % (max_chars - min_chars + 1);
    std::string out;
    while (out.size() < want) {
      if (!out.empty()) out += (rng() % 12 == 0) ? ".\n" : " ";
      out += words[rng() % std::size(words)];
    }
    return out;
  };
  std::vector<std::string> lines;
  while (lines.size() < count) {
    nlohmann::ordered_json line;
    switch (rng() % 5) {
      case 0:
        line = {{"role", "input"}, {"text", sentence(0, 300)}, {"ts", "2024-05-01T10:00:00.000Z"}};
        break;
      case 1:
        line = {{"role", "agent"}, {"text", sentence(150, 600)}, {"n", rng() % 1000}};
        break;
      case 2:
        line = {{"role", "tool"}, {"tool", {{"name", "Bash"}, {"arg", sentence(20, 2000)}}}};
        break;
      case 3:
        line = {{"context_kind", "compaction"}, {"body", sentence(50, 200)}, {"ts", nullptr}};
        break;
      default:
        line = {{"role", "agent"}, {"text", sentence(0, 40)}, {"x", {1.5, -2, true, nullptr}}};
        break;
    }
    // Some written with every non-ASCII character escaped, some pretty-printed.
    const bool ascii = rng() % 4 == 0;
    lines.push_back(line.dump(rng() % 8 == 0 ? 1 : -1, ' ', ascii));
  }
  return lines;
}

// Broken variants of a line: cut short everywhere, and bad bytes, escapes and numbers put into
// keys, string values and the structure around them.
std::vector<std::string> broken_variants(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t cut = 0; cut < line.size(); ++cut) out.push_back(line.substr(0, cut));
  const std::string inserts[] = {
      "\x80",
      "\xC3",
      "\xC3(",
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xE2\x82",
      "\xED\xA0\x80",
      "\xF0\x9F\x98",
      "\xF4\x90\x80\x80",
      "\xFF",
      "\xF8\x88\x80\x80\x80",
      "\\x",
      "\\u12",
      "\\u12G4",
      "\\uDC00",
      "\\uD800",
      "\\uD800\\u0041",
      "\\uD800\\uD800",
      "\\",
      "\x01",
      "\x7F",
      std::string(1, '\0'),
      "\"",
      "01",
      "-",
      "1.",
      "1e",
      "1e999",
      "-1e-999",
      "18446744073709551616",
      ",",
      "}",
      "]",
      "\xC3\xA9",
  };
  std::vector<std::size_t> places = {0, 1, line.size()};
  for (const char* anchor : {"\":\"", "\\n", "\\\"", "\":", ",\"", "\\u"}) {
    const std::size_t at = line.find(anchor);
    if (at != std::string::npos) {
      places.push_back(at);
      places.push_back(at + 2);
    }
  }
  if (line.size() > 40) places.push_back(line.size() - 20);  // far into a long value
  for (std::size_t at : places) {
    if (at > line.size()) continue;
    for (const std::string& insert : inserts) {
      std::string text = line;
      text.insert(at, insert);
      out.push_back(text);
    }
  }
  return out;
}

using json::detail::TokenizerPath;

// Every way this build and processor can tokenize, the one chosen first; each must agree with the
// reference.
std::vector<std::pair<const char*, std::optional<TokenizerPath>>> tokenizer_paths() {
  std::vector<std::pair<const char*, std::optional<TokenizerPath>>> paths = {{"chosen", {}}};
  const std::pair<const char*, TokenizerPath> all[] = {{"portable", TokenizerPath::portable},
                                                       {"sse2", TokenizerPath::sse2},
                                                       {"avx2", TokenizerPath::avx2}};
  for (const auto& [name, path] : all) {
    if (json::detail::tokenizer_path_available(path)) paths.emplace_back(name, path);
  }
  return paths;
}

// Compares the token lists of one text on every path; `reused` has been used for other texts
// before.
void expect_same_tokens(std::string_view text, json::TokenList& reused) {
  json::TokenList reference_tokens;
  std::deque<std::string> store;
  const auto expected = reference::tokenize(text, reference_tokens, store);
  static const auto paths = tokenizer_paths();
  for (const auto& [name, path] : paths) {
    const auto actual =
        path ? json::detail::tokenize_on(*path, text, reused) : json::tokenize(text, reused);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << name << ": " << text;
    if (expected) {
      EXPECT_EQ(actual->to_string(), expected->to_string()) << name << ": " << text;
      continue;
    }
    ASSERT_EQ(reused.size(), reference_tokens.size()) << name << ": " << text;
    for (std::size_t i = 0; i < reused.size(); ++i) {
      const json::PackedToken& a = reused.tokens[i];
      const json::PackedToken& b = reference_tokens.tokens[i];
      ASSERT_TRUE(a.type == b.type && a.offset == b.offset && a.size == b.size &&
                  a.decoded == b.decoded)
          << name << ": " << text << " token " << i;
      ASSERT_EQ(reused.at(i).text, reference_tokens.at(i).text)
          << name << ": " << text << " token " << i;
    }
  }
}

void expect_same_everywhere(const std::vector<std::string>& texts) {
  json::TokenList reused_tokens;
  RecordReader reused_reader;
  for (const auto& text : texts) {
    expect_same_tokens(text, reused_tokens);
    const Result expected = reference_record(text);
    ASSERT_EQ(parse_record_line(text), expected) << text;
    reused_reader.load(text);
    ASSERT_EQ(reused_reader.record(), expected) << text;
    const auto context = reference_context(text);
    ASSERT_EQ(parse_context_line(text), context) << text;
    ASSERT_EQ(reused_reader.context(), context) << text;
    // A line of a file already checked whole reads the same without a second check.
    if (is_valid_utf8(text)) {
      reused_reader.load_valid_utf8(text);
      // A plain record is the record the tokens give, and no context; a line that is not one
      // still reads the same through the tokens afterwards.
      DigestRecord plain{DigestRole::agent, "held before", ToolRef{"x", "y"}, "ts"};
      if (reused_reader.read_plain_record(plain)) {
        ASSERT_TRUE(expected.has_value()) << text;
        ASSERT_EQ(plain, *expected) << text;
        ASSERT_EQ(context, std::nullopt) << text;
      }
      ASSERT_EQ(reused_reader.record(), expected) << text;
      ASSERT_EQ(reused_reader.context(), context) << text;
    }
  }
}

// How many of the texts are plain records, read with no tokens.
std::size_t plain_records(const std::vector<std::string>& texts) {
  RecordReader reader;
  DigestRecord record;
  std::size_t count = 0;
  for (const auto& text : texts) {
    reader.load_valid_utf8(text);
    count += reader.read_plain_record(record) ? 1 : 0;
  }
  return count;
}

TEST(RecordsDifferential, TranscriptLines) {
  const auto lines = transcript_lines(2000);
  expect_same_everywhere(lines);
  // Long lines after short ones and back, through one reader.
  std::vector<std::string> mixed;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    mixed.push_back(lines[i] + std::string(i % 7, ' '));
    mixed.push_back("  " + lines[i / 2]);
  }
  expect_same_everywhere(mixed);
}

TEST(RecordsDifferential, BrokenLines) {
  const auto lines = transcript_lines(60);
  for (const auto& line : lines) expect_same_everywhere(broken_variants(line));
}

TEST(RecordsDifferential, HandWritten) {
  expect_same_everywhere({
      "",
      " ",
      "{}",
      "[]",
      "\xEF\xBB\xBF{\"role\":\"input\"}",
      R"({"role":"input","text":"\u00e9\ud83d\ude00\/\b\f\n\r\t"})",
      R"({"role":"input","text":"a"} x)",
      R"({"role":"input","text":"a",})",
      R"({"role":"input" "text":"a"})",
      R"({"role":"input","role":"agent"})",
      R"({"role":"tool","tool":{"name":"x","name":"y"}})",
      R"({"role":5})",
      R"({"role":"input","text":"a","ts":-0})",
      R"({"role":"input","n":-9223372036854775809,"m":1E+2,"k":0.0e-0})",
      R"([["input"],1,2])",
      R"(["tool","",["W","a"],"ts","extra"])",
      std::string(129, '[') + std::string(129, ']'),
      std::string(128, '[') + std::string(128, ']'),
      "{\"role\":\"input\",\"text\":\"" + std::string(100, 'a') + "\xC3\"}",
      "{\"role\":\"input\",\"text\":\"" + std::string(15, 'a') + "\x1F\"}",
      "{\"role\":\"input\",\"text\":\"" + std::string(16, 'a') + "\\",
      // An error before a bad byte wins, as it did when bytes were checked as reached.
      "{\"role\":\"input\",\"text\":\"a\" \"b\xFF\"}",
      "{\"role\":\"input\",\"text\":\"a\\q\xFF\"}",
      "\xFF{\"role\":\"input\"}",
      "{\"role\":\"input\"\xFF}",
  });
}

TEST(RecordsDifferential, PlainLinesReadWithNoTokens) {
  const std::vector<std::string> plain = {
      R"({"role":"input","text":"please look at module 0"})",
      R"({"role":"agent","text":"done","ts":"2024-05-01T10:00:00.000Z"})",
      R"({"role":"tool","text":"","tool":{"name":"Read","arg":"src/module_0.cpp"}})",
      R"({"role":"tool","tool":{"name":"Bash"},"ts":null})",
      R"({"ts":"1","tool":null,"text":"x","role":"agent"})",
      R"({"role":"input","tool":{"arg":"","name":"Grep"},"text":""})",
      " {\t\"role\" :\r\n\"input\" , \"text\": \"caf\u00e9 \u2192 \U0001F600\x7F\" }  ",
      R"({"role":"agent","text":")" + std::string(100, 'a') + R"("})",
      R"({"role":"input","text":"a","n":-12,"x":[{"y":[true,false,null,"\n"]},{}],"z":{}})",
      R"({"role":"input","text":"caf\u00e9 \ud83d\ude00\u0000\u20AC.","x":"\u00e9"})",
      R"({"role":"agent","score":[0.5,-1.25e-3,7E+12,0,-0,123456789012345678e99]})",
      R"({"role":"tool","tool":{"name":"x","extra":1,"context_kind":"nested"}})",
      R"({"role":"agent","text":"say \"hi\"\n\tin\\out\/\b\f\r","ts":"\"t\""})",
  };
  expect_same_everywhere(plain);
  EXPECT_EQ(plain_records(plain), plain.size());
  // Cut short anywhere, or with a fault put in: read as the tokens read them, or left to them.
  for (const auto& line : plain) expect_same_everywhere(broken_variants(line));
  // Near misses, all left to the tokens.
  const std::vector<std::string> near_misses = {
      "",
      "{}",
      R"({"role":"input","text":"a\qb"})",
      R"({"role":"input","text":"\uD800"})",
      R"({"role":"input","text":"\udc00x"})",
      R"({"role":"input","text":"\uD800\u0041"})",
      R"({"role":"input","text":"\uD83D\uD83D"})",
      R"({"role":"input","text":"\u12G4"})",
      R"({"role":"input","text":"\u12"})",
      R"({"role":"input","x":"\uDFFF"})",
      R"({"role":"input","role":"agent"})",
      R"(["input","a"])",
      R"({"role":"tool","text":""})",
      R"({"role":{"input":null}})",
      R"({"role":"inputs"})",
      R"({"text":"a"})",
      R"({"role":"input","text":null})",
      R"({"role":"input","ts":5})",
      R"({"role":"tool","tool":{"arg":"x"}})",
      R"({"context_kind":"compaction","body":"b"})",
      R"({"role":"input","context_kind":"c"})",
      R"({"role":"input","x":0123})",
      R"({"role":"input","x":1234567890123456789})",
      R"({"role":"input","x":1e999})",
      R"({"role":"input","x":1e123})",
      R"({"role":"input","x":1.})",
      R"({"role":"input","x":.5})",
      R"({"role":"input","x":1e})",
      R"({"role":"input","x":-})",
      R"({"role":"input","x":[1,]})",
      R"({"role":"input","x":[1}})",
      R"({"role":"input","x":{"a":1]})",
      R"({"role":"input","x":{"a" 1}})",
      R"({"role":"input","x":tru})",
      R"({"role":"input","text":"a"} x)",
      R"({"role":"input","text":"a"}{)",
      R"({"role":"input","text":"a",})",
      R"({"role":"input" "text":"a"})",
      R"({"role":"input",,"text":"a"})",
      R"({"role":"input","text":"a")",
      R"({"role" "input"})",
      R"({"role":nul})",
      R"({"role":"input","ts":nullx})",
  };
  expect_same_everywhere(near_misses);
  EXPECT_EQ(plain_records(near_misses), 0u);
}

TEST(RecordsDifferential, FaultsAfterAnEscapeAcrossBlockSteps) {
  // Escaped strings are copied a block at a time: a fault (or a character past ASCII) at every
  // place of the blocks after an escape, before more text and at the end of the line.
  std::vector<std::string> texts;
  for (std::size_t run = 0; run <= 70; ++run) {
    for (const std::string fault : {"\x01", "\\q", "\\u12G4", "\"", "\xC3\xA9"}) {
      const std::string head =
          "{\"role\":\"input\",\"text\":\"a\\n" + std::string(run, 'b') + fault;
      texts.push_back(head + std::string(40, 'c') + "\"}");
      texts.push_back(head);
    }
  }
  expect_same_everywhere(texts);
}

}  // namespace
}  // namespace kav::term
