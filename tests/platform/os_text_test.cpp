/*
 * Tests the text conversions between UTF-16, WTF-8, UTF-8 and native paths. Strict decoding turns
 * malformed UTF-8 into an empty optional, while the WTF-8 round trip keeps lone surrogates. Lossy
 * decoding writes one U+FFFD for each rejected byte. quote_raw escapes what is not valid text. The
 * path cases build native strings of whichever unit width the platform uses.
 */
#include "platform/os_text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kav::platform {
namespace {

TEST(OsText, LoneSurrogatesSurviveTheRoundTrip) {
  const std::u16string cases[] = {
      u"",
      u"plain",
      u"caf\u00e9 \U0001F600",
      std::u16string(1, char16_t(0xD800)),
      std::u16string{u'a', char16_t(0xDC00), u'b'},
      std::u16string{char16_t(0xDBFF), char16_t(0xDBFF), char16_t(0xDFFF)},
  };
  for (const auto& units : cases) {
    const std::string bytes = utf16_to_wtf8(units);
    const auto back = wtf8_to_utf16(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, units);
  }
  // A lone high surrogate becomes the three-byte form that the lossy test below rejects as UTF-8.
  EXPECT_EQ(utf16_to_wtf8(std::u16string(1, char16_t(0xD800))), "\xED\xA0\x80");
}

TEST(OsText, ValidityOfUtf16AndUtf8) {
  EXPECT_TRUE(is_valid_utf16(u"ok \U0001F600"));
  EXPECT_FALSE(is_valid_utf16(std::u16string{u'a', char16_t(0xD83D)}));
  EXPECT_FALSE(is_valid_utf16(std::u16string{char16_t(0xDE00), u'a'}));
  // These are, in order: an invalid byte, an overlong form, a sequence cut short and a value past
  // U+10FFFF.
  for (const std::string_view bad : {"\xFF", "\xC0\xAF", "a\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(wtf8_to_utf16(bad).has_value()) << bad;
  }
}

TEST(OsText, LossyUtf8ToUtf16) {
  const std::u16string bad(1, u'\uFFFD');
  const struct {
    std::string_view bytes;
    std::u16string units;
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00e9 \U0001F600"},
      {"a\xFF!", u"a" + bad + u"!"},
      {"\xC0\xAF", bad + bad},                      // overlong
      {"x\xE2\x82", u"x" + bad + bad},              // cut short
      {"\xED\xA0\x80", bad + bad + bad},            // an encoded surrogate is not UTF-8
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // past U+10FFFF
  };
  // The case bytes are streamed into the failure message so that a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16_lossy(c.bytes), c.units) << c.bytes;
}

TEST(OsText, QuotedRawForms) {
  // A backslash and a quote are escaped, and a byte that is not UTF-8 is shown in hex.
  EXPECT_EQ(quote_raw(std::string_view("C:\\x\xFF\"")), "\"C:\\\\x\\xFF\\\"\"");
  EXPECT_EQ(quote_raw(std::string_view("a\xED\xA0\x80")), "\"a\\xED\\xA0\\x80\"");
  EXPECT_EQ(quote_raw(std::u16string{u'a', char16_t(0xD800), u'\n'}), "\"a\\u{d800}\\n\"");
  // Valid UTF-8 stays as it is inside the quotes.
  EXPECT_EQ(quote_raw(std::string_view("\xC3\xA9")), "\"\xC3\xA9\"");
}

TEST(OsText, PathsFromAndToUtf8) {
  const std::string text = "dir/caf\xC3\xA9-\xE6\x97\xA5";
  const auto path = path_from_utf8(text);
  EXPECT_EQ(path_to_utf8(path), text);
  EXPECT_EQ(path_to_utf8(path.filename()), "caf\xC3\xA9-\xE6\x97\xA5");
}

TEST(OsText, PathToTextLossy) {
  // Native units: bytes on POSIX, UTF-16 units on Windows. Each pair of cases gives one text.
  constexpr bool utf16 = sizeof(std::filesystem::path::value_type) > 1;
  const struct {
    std::vector<unsigned> bytes;
    std::vector<unsigned> units;
    std::string_view text;
  } cases[] = {
      {{'a', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80},
       {'a', 0xE9, 0xD83D, 0xDE00},
       "a\xC3\xA9\xF0\x9F\x98\x80"},
      {{'a', 0xFF, 'b'},
       {'a', 0xD800, 'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {{0xED, 0xA0, 0x80}, {0xDFFF, 0xDBFF, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::filesystem::path::string_type native;
    for (const unsigned u : utf16 ? c.units : c.bytes) {
      native.push_back(static_cast<std::filesystem::path::value_type>(u));
    }
    // In the last case each reversed or unpaired surrogate gives one replacement character, just
    // as each of the three bytes does.
    EXPECT_EQ(path_to_text_lossy(std::filesystem::path(native)), c.text);
  }
}

}  // namespace
}  // namespace kav::platform
