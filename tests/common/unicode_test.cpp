#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kav {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated sequence
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {"a\x80", false},  // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;

  // Long ASCII runs are checked in blocks: a bad byte is found at every offset from them.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '\xC3';
    EXPECT_FALSE(is_valid_utf8(text)) << at;  // cut short or followed by ASCII
    text.insert(at + 1, 1, '\xA9');
    EXPECT_TRUE(is_valid_utf8(text)) << at;
  }
}

TEST(Utf8, TrimUsesTheWhiteSpaceProperty) {
  // Tab, no-break space, ideographic space and line separator are all White_Space.
  EXPECT_EQ(trim("\t\xC2\xA0 x y \xE3\x80\x80\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_end("  x  "), "  x");
  EXPECT_EQ(trim(" \n "), "");
  // Zero-width space (U+200B) is not White_Space and stays.
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // A sequence cut short at either end must not read past the text.
  EXPECT_EQ(trim("\xC9"), "\xC9");
  EXPECT_EQ(trim("x\xE2\x80"), "x\xE2\x80");
  EXPECT_EQ(trim(" \x80"), "\x80");
  EXPECT_EQ(collapse_white_space("\xF0"), "\xF0");
}

TEST(Utf8, CollapseAndCount) {
  EXPECT_EQ(collapse_white_space("  a \t\n b\xC2\xA0\xC2\xA0 c  "), "a b c");
  EXPECT_EQ(char_count("\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80x"), 4u);
  EXPECT_EQ(byte_offset_of_char("\xC3\xA9x", 1), 2u);
  EXPECT_EQ(byte_offset_of_char("ab", 3), std::nullopt);
}

}  // namespace
}  // namespace kav
