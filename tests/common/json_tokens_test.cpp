// The tokenizer's block scans and its loop against the byte-by-byte scan and known outcomes: where
// a string's run ends, texts that end in a bracket but are broken, and a list that grows while
// brackets are open.

#include "common/json_tokens.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kav::json {
namespace {

using detail::TokenizerPath;
using Tokenize = std::function<std::optional<JsonError>(std::string_view, TokenList&)>;

// Every way this build and processor can tokenize, the byte-by-byte scan first.
std::vector<std::pair<const char*, Tokenize>> all_paths() {
  std::vector<std::pair<const char*, Tokenize>> paths;
  const std::pair<const char*, TokenizerPath> each[] = {{"portable", TokenizerPath::portable},
                                                        {"sse2", TokenizerPath::sse2},
                                                        {"avx2", TokenizerPath::avx2}};
  for (const auto& [name, path] : each) {
    if (!detail::tokenizer_path_available(path)) continue;
    paths.emplace_back(name, [path](std::string_view text, TokenList& out) {
      return detail::tokenize_on(path, text, out);
    });
  }
  paths.emplace_back("chosen",
                     [](std::string_view text, TokenList& out) { return tokenize(text, out); });
  return paths;
}

// A text's error, or its tokens with their places and texts.
std::string outcome(const Tokenize& run, std::string_view text, TokenList& list) {
  if (auto error = run(text, list)) return "error: " + error->to_string();
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const PackedToken& t = list.tokens[i];
    out += std::to_string(static_cast<int>(t.type)) + "@" + std::to_string(t.offset) + "+" +
           std::to_string(t.size);
    if (t.type == TokenType::string || t.type == TokenType::key) {
      out += "=";
      out += list.at(i).text;
    }
    out += ' ';
  }
  return out;
}

TEST(JsonTokens, EveryByteEndsAStringsRunWhereTheByteScanEndsIt) {
  // Each byte at the places around the edges of 16- and 32-byte blocks, in strings that end in
  // their first block, outlast it, or end in the text's last block; in texts that end in a
  // bracket and in one that does not.
  static const auto paths = all_paths();
  TokenList list;
  for (const std::size_t length : {15, 16, 17, 31, 33, 47, 48, 49, 81}) {
    for (const std::size_t place : {0, 1, 14, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 80}) {
      if (place >= length) continue;
      for (int byte = 0; byte < 256; ++byte) {
        std::string body(length, 'a');
        body[place] = static_cast<char>(byte);
        for (const std::string& text :
             {"[\"" + body + "\"]", "\"" + body + "\"", "{\"k\":\"" + body + "\",\"z\":1}"}) {
          const std::string expected = outcome(paths[0].second, text, list);
          for (std::size_t p = 1; p < paths.size(); ++p) {
            ASSERT_EQ(outcome(paths[p].second, text, list), expected)
                << paths[p].first << ": byte " << byte << " at " << place << " of " << length;
          }
          if (byte < 0x80) {
            ASSERT_EQ(outcome(tokenize_valid_utf8, text, list), expected)
                << "checked UTF-8: byte " << byte << " at " << place << " of " << length;
          }
        }
      }
    }
  }
}

TEST(JsonTokens, BrokenTextsEndingInABracketFailAsBefore) {
  // A text that ends in a closing bracket is read without a test for its end until that bracket
  // is passed: the ones that close too early, too late or not at all.
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[[]", "unexpected end of input at line 1 column 3"},
      {"[[[[[[[[[]", "unexpected end of input at line 1 column 10"},
      {"{\"a\":{\"b\":[]", "unexpected end of input at line 1 column 12"},
      {"[[] ", "unexpected end of input at line 1 column 4"},
      {"[[]\n\t", "unexpected end of input at line 2 column 1"},
      {"{\"a\":[]", "unexpected end of input at line 1 column 7"},
      {"{\"a\":{}", "unexpected end of input at line 1 column 7"},
      {"[1,[]", "unexpected end of input at line 1 column 5"},
      {"[[[]]", "unexpected end of input at line 1 column 5"},
      {"[[],[]", "unexpected end of input at line 1 column 6"},
      {"{\"a\":[1,2]", "unexpected end of input at line 1 column 10"},
      {"[{\"a\":[]}", "unexpected end of input at line 1 column 9"},
      {"{\"a\" :\n [ ]", "unexpected end of input at line 2 column 4"},
      {"{\"a\":\"}", "unexpected end of input in a string at line 1 column 7"},
      {"[\"]", "unexpected end of input in a string at line 1 column 3"},
      {"[\"a\\\"]", "unexpected end of input in a string at line 1 column 6"},
      {"[\"\\u00]", "unexpected end of input in a string at line 1 column 7"},
      {"[\"\\ud800\\u]", "unexpected end of input in a string at line 1 column 11"},
      {"[tru]", "invalid literal at line 1 column 2"},
      {"[nul]", "invalid literal at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[00]", "invalid number at line 1 column 3"},
      {"]", "expected a value at line 1 column 1"},
      {" ]", "expected a value at line 1 column 2"},
      {"[}", "expected a value at line 1 column 2"},
      {"[,]", "expected a value at line 1 column 2"},
      {"{\"a\":}", "expected a value at line 1 column 6"},
      {"{\"a\":[\"b\",{\"c\":]}", "expected a value at line 1 column 16"},
      {"{]", "expected a string key at line 1 column 2"},
      {"{,}", "expected a string key at line 1 column 2"},
      {"{1:2}", "expected a string key at line 1 column 2"},
      {"{\"a\"]", "expected `:` after a key at line 1 column 5"},
      {"{\"a\"}", "expected `:` after a key at line 1 column 5"},
      {"[\"a\"\"b\"]", "expected `,` or `]` in an array at line 1 column 5"},
      {"[1,]", "trailing comma in an array at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma in an object at line 1 column 8"},
      {"[1 ]]", "trailing characters at line 1 column 5"},
      {"[] ]", "trailing characters at line 1 column 4"},
      {"[] }", "trailing characters at line 1 column 4"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"[[1],[2]]]", "trailing characters at line 1 column 10"},
      {"[\"\x01\"]", "control character in a string at line 1 column 3"},
  };
  static const auto paths = all_paths();
  TokenList list;
  for (const auto& c : cases) {
    // The text is a view of a longer buffer: a read past its end would see these bytes, and go
    // on as the longer text.
    for (const char* beyond : {"", ",1]}", "]}]}", "\"", " "}) {
      const std::string buffer = std::string(c.text) + beyond;
      const std::string_view text(buffer.data(), std::string_view(c.text).size());
      for (const auto& [name, run] : paths) {
        EXPECT_EQ(outcome(run, text, list), std::string("error: ") + c.error)
            << name << ": " << c.text << " before " << beyond;
      }
    }
  }
}

TEST(JsonTokens, AListGrownWithBracketsOpenCountsWhatTheyHold) {
  // A new list starts with room for a guess at the tokens; this text holds many more, so the
  // room moves while brackets are open, and their counts and escaped texts must follow it.
  std::string text = "{\"a\":[";
  for (int k = 0; k < 300; ++k) text += k % 7 == 0 ? "\"e\\n\"," : "1,";
  text += "1],\"b\":{\"c\":[[],[2,3],{}]},\"d\":[[[";
  for (int k = 0; k < 100; ++k) text += "\"x\\t\",";
  text += "\"y\"]]]}";
  static const auto paths = all_paths();
  // A list that has held a larger text already has the room, and is not grown.
  std::string large = "[1";
  for (int k = 0; k < 2000; ++k) large += ",1";
  TokenList roomy;
  ASSERT_FALSE(tokenize(large + "]", roomy));
  for (const auto& [name, run] : paths) {
    TokenList fresh;
    const std::string grown = outcome(run, text, fresh);
    EXPECT_EQ(grown, outcome(run, text, roomy)) << name;
    ASSERT_EQ(fresh.tokens[0].type, TokenType::begin_object) << name;
    EXPECT_EQ(fresh.tokens[0].size, 3u) << name;
    EXPECT_EQ(fresh.tokens[2].size, 301u) << name;
    EXPECT_EQ(fresh.at(3).text, "e\n") << name;
  }
}

}  // namespace
}  // namespace kav::json
