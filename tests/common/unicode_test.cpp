#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kav {
namespace {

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

using detail::Utf8Path;

// Every way this build and processor can check, each of which must agree with the reference.
std::vector<Utf8Path> available_paths() {
  std::vector<Utf8Path> paths;
  for (auto path : {Utf8Path::scalar, Utf8Path::sse2, Utf8Path::ssse3, Utf8Path::avx2}) {
    if (detail::utf8_path_available(path)) paths.push_back(path);
  }
  return paths;
}

const char* name(Utf8Path path) {
  switch (path) {
    case Utf8Path::scalar:
      return "scalar";
    case Utf8Path::sse2:
      return "sse2";
    case Utf8Path::ssse3:
      return "ssse3";
    case Utf8Path::avx2:
      return "avx2";
  }
  return "?";
}

// The first path that disagrees with the reference on `text`, or null.
const char* disagreeing_path(std::string_view text) {
  const bool expected = reference_valid(text);
  if (is_valid_utf8(text) != expected) return "chosen";
  for (auto path : available_paths()) {
    if (detail::is_valid_utf8_on(path, text) != expected) return name(path);
  }
  return nullptr;
}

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
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    for (auto path : available_paths()) {
      EXPECT_EQ(detail::is_valid_utf8_on(path, c.bytes), c.valid) << name(path) << ' ' << c.bytes;
    }
  }

  // Long ASCII runs are checked in blocks: a bad byte is found at every offset from them.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text[at] = '\xC3';
    EXPECT_EQ(disagreeing_path(text), nullptr) << at;  // cut short or followed by ASCII
    text.insert(at + 1, 1, '\xA9');
    EXPECT_EQ(disagreeing_path(text), nullptr) << at;
  }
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
          ASSERT_EQ(disagreeing_path(framed), nullptr) << lead << ' ' << second;
        }
      }
      // Cut short at the end of the text.
      const std::string cut = pad + static_cast<char>(lead) + static_cast<char>(second);
      ASSERT_EQ(disagreeing_path(cut), nullptr) << lead << ' ' << second;
    }
  }
  // Surrogates are well formed only when asked for.
  EXPECT_EQ(utf8_sequence_length("\xED\xA0\x80", 0, Surrogates::accepted), 3u);
  EXPECT_EQ(utf8_sequence_length("\xED\x9F\xBF", 0), 3u);
}

// Valid text of exactly `size` bytes: arrows (three bytes each) while they fit, so that the
// vector paths can't pass it over as ASCII, then ASCII.
std::string arrows(std::size_t size) {
  std::string text;
  while (text.size() + 3 <= size) text += "\xE2\x86\x92";
  text.resize(size, 'a');
  return text;
}

TEST(Utf8, AgreesWithTheReferenceAcrossBlockBoundaries) {
  // Placed at every offset across the 16-, 32-, 64- and 128-byte steps, before ASCII or other text,
  // and cut short by the end of the text after each of their bytes.
  const std::string sequences[] = {
      "\xC3\xA9",
      "\xE2\x86\x92",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xC1\xBF",
      "\x80",
      "\xC3\xA9\x80",
      "\xE2\x86\x92\x80",
      "\xF0\x9F\x98\x80\x80",
      "\xE2\x86",
      "\xF5\x80\x80\x80",
      "\xFF",
  };
  for (const bool ascii_around : {true, false}) {
    for (std::size_t at = 0; at < 170; ++at) {
      const std::string before = ascii_around ? std::string(at, 'a') : arrows(at);
      const std::string after = ascii_around ? std::string(40, 'b') : arrows(40);
      for (const auto& seq : sequences) {
        const std::string text = before + seq + after;
        ASSERT_EQ(disagreeing_path(text), nullptr) << at << ' ' << seq << ' ' << ascii_around;
        for (std::size_t cut = 1; cut <= seq.size(); ++cut) {
          const std::string ends = before + seq.substr(0, cut);
          ASSERT_EQ(disagreeing_path(ends), nullptr) << at << ' ' << cut << ' ' << ascii_around;
        }
      }
    }
  }
}

TEST(Utf8, PathsAgreeOnRandomMixedText) {
  // Words, characters of every length, and now and then a random byte or a damaged character.
  const std::string_view pieces[] = {"the ",
                                     "value\n",
                                     "caf\xC3\xA9 ",
                                     "\xE2\x86\x92 ",
                                     "\xE6\x96\x87\xE5\xAD\x97",
                                     "\xF0\x9F\x98\x80",
                                     "\xED\x9F\xBF",
                                     "\xEF\xBF\xBF"};
  std::mt19937 rng(18);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t size = rng() % 300;
    while (text.size() < size) text += pieces[rng() % std::size(pieces)];
    if (!text.empty() && round % 2 == 1) {
      text[rng() % text.size()] = static_cast<char>(rng() % 256);
    }
    if (round % 7 == 0 && !text.empty()) text.resize(rng() % text.size());
    ASSERT_EQ(disagreeing_path(text), nullptr) << round;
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
