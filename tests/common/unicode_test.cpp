#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

// A plain decode-then-check validator, the reference the fast one must agree with.
bool reference_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

TEST(Utf8, AgreesWithTheReferenceOnEveryLeadAndSecondByte) {
  // The third and fourth bytes only matter by class: ASCII, continuation, or another lead.
  const unsigned char tails[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  const std::string pad(19, 'a');  // puts the sequence past a 16-byte block, at an odd offset
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (unsigned char third : tails) {
        for (unsigned char fourth : tails) {
          std::string seq{static_cast<char>(lead), static_cast<char>(second),
                          static_cast<char>(third), static_cast<char>(fourth)};
          std::size_t expected = 0;
          for (std::size_t len = 1; len <= 4 && expected == 0; ++len) {
            if (reference_valid(seq.substr(0, len))) expected = len;
          }
          ASSERT_EQ(utf8_sequence_length(seq, 0), expected) << lead << ' ' << second;
          const std::string framed = pad + seq + pad;
          ASSERT_EQ(is_valid_utf8(framed), reference_valid(framed)) << lead << ' ' << second;
        }
      }
      // Cut short at the end of the text.
      const std::string cut = pad + static_cast<char>(lead) + static_cast<char>(second);
      ASSERT_EQ(is_valid_utf8(cut), reference_valid(cut)) << lead << ' ' << second;
    }
  }
  // Surrogates are well formed only when asked for.
  EXPECT_EQ(utf8_sequence_length("\xED\xA0\x80", 0, Surrogates::accepted), 3u);
  EXPECT_EQ(utf8_sequence_length("\xED\x9F\xBF", 0), 3u);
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
