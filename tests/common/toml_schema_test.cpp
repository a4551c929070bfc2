#include "common/toml_schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode.hpp"

namespace {

enum class Color : std::uint8_t { red, green, blue };
enum class Side : std::uint8_t { left, right };

// a required, b defaulted, c required: the shape whose array form names a key's position.
struct Abc {
  std::string a;
  std::uint32_t b = 7;
  bool c = false;
  std::optional<std::string> d;
  std::vector<Color> colors;
  bool operator==(const Abc&) const = default;
};

struct Outer {
  std::string name;
  std::optional<Abc> inner;
  std::map<std::string, Side> sides;
  std::optional<std::uint64_t> big;
  bool operator==(const Outer&) const = default;
};

struct Pinned {
  std::string a;
  std::optional<std::string> b;
};

}  // namespace

namespace kav::schema {

template <>
struct EnumSchema<Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::array variants{Variant<Color>{"red", Color::red},
                                       Variant<Color>{"green", Color::green},
                                       Variant<Color>{"blue", Color::blue}};
};

template <>
struct EnumSchema<Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array variants{Variant<Side>{"left", Side::left},
                                       Variant<Side>{"right", Side::right}};
};

template <>
struct Schema<Abc> {
  static constexpr std::string_view name = "Abc";
  static constexpr auto fields = std::tuple{
      required("a", &Abc::a),
      defaulted(
          "b", &Abc::b, +[] { return std::uint32_t{7}; }),
      required("c", &Abc::c),
      optional("d", &Abc::d),
      defaulted("colors", &Abc::colors).omit_if(+[](const std::vector<Color>& v) {
        return v.empty();
      }),
  };
};

template <>
struct Schema<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      required("name", &Outer::name),
      optional("inner", &Outer::inner),
      defaulted("sides", &Outer::sides),
      optional("big", &Outer::big),
  };
};

template <>
struct Schema<Pinned> {
  static constexpr std::string_view name = "Pinned";
  static constexpr auto fields =
      std::tuple{required("a", &Pinned::a), optional("b", &Pinned::b).required_in_array()};
};

}  // namespace kav::schema

namespace kav::toml_schema {
namespace {

toml::table parse_ok(std::string_view text) {
  auto doc = parse(text, "test.toml");
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().to_string());
  return doc ? std::move(*doc) : toml::table{};
}

// Reads the value under `key` of `text` on one path.
template <class T>
std::expected<T, TomlError> read_at(std::string_view text, std::string_view key, ReadPath path) {
  toml::table doc = parse_ok(text);
  const toml::node* node = doc.get(key);
  EXPECT_NE(node, nullptr) << key;
  if (!node) return std::unexpected(TomlError{.message = "no such key"});
  return path == ReadPath::document ? read_document<T>(*node) : read_value<T>(*node);
}

struct ErrorCase {
  const char* text;      // TOML holding the value under `x`
  const char* document;  // message on the document path
  const char* value;     // message on the value path
};

// The array form's rules are the same as in JSON: a key marked positional needs its element.
TEST(TomlSchema, ArrayFormKeepsPositionalKeys) {
  for (auto path : {ReadPath::document, ReadPath::value}) {
    auto short_form = read_at<Pinned>("x = ['q']", "x", path);
    ASSERT_FALSE(short_form.has_value());
    EXPECT_EQ(short_form.error().message,
              "invalid length 1, expected struct Pinned with 2 elements");
    auto full = read_at<Pinned>("x = ['q', 'r']", "x", path);
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->b, "r");
  }
}

TEST(TomlSchema, ReadsRecordErrorsOnBothPaths) {
  const ErrorCase cases[] = {
      // the first absent required key in declaration order
      {"x = {b = 1}", "missing field `a`", "missing field `a`"},
      {"x = {a = 'q'}", "missing field `c`", "missing field `c`"},
      // exact key match only; other keys are skipped whatever they hold
      {"x = {A = 'q', a_ = 1, c = true}", "missing field `a`", "missing field `a`"},
      // a bad value comes before a missing key
      {"x = {b = 'q'}", "invalid type: string \"q\", expected u32",
       "invalid type: string \"q\", expected u32"},
      // the first failing key: document order against byte order
      {"x = {c = 1, a = 2}", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `2`, expected a string"},
      // integer ranges
      {"x = {a = 'q', c = true, b = -1}", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {"x = {a = 'q', c = true, b = 4294967296}",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {"x = {a = 'q', c = true, b = 1.5}", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u32"},
      // lists
      {"x = {a = 'q', c = true, colors = 'red'}",
       "invalid type: string \"red\", expected a sequence",
       "invalid type: string \"red\", expected a sequence"},
      // wrong kinds where the record belongs
      {"x = 5", "invalid type: integer `5`, expected struct Abc",
       "invalid type: integer `5`, expected struct Abc"},
      {"x = 'q'", "invalid type: string \"q\", expected struct Abc",
       "invalid type: string \"q\", expected struct Abc"},
      // a date-time is a wrong type too, not a table without keys
      {"x = 1979-05-27", "invalid type: datetime `1979-05-27`, expected struct Abc",
       "invalid type: string \"1979-05-27\", expected struct Abc"},
      // the array form names the position of the first required key without an element
      {"x = []", "invalid length 0, expected struct Abc with 5 elements",
       "invalid length 0, expected struct Abc with 5 elements"},
      {"x = ['q']", "invalid length 2, expected struct Abc with 5 elements",
       "invalid length 2, expected struct Abc with 5 elements"},
      {"x = ['q', 1, true, 'd', [], 'extra']", "",
       "invalid length 6, expected fewer elements in array"},
      // a date-time where a text belongs is read as its text on the value path only
      {"x = {a = 1979-05-27T07:32:00Z, c = true}",
       "invalid type: datetime `1979-05-27T07:32:00Z`, expected a string", ""},
  };
  for (const auto& c : cases) {
    for (auto path : {ReadPath::document, ReadPath::value}) {
      const std::string expected = path == ReadPath::document ? c.document : c.value;
      auto got = read_at<Abc>(c.text, "x", path);
      if (expected.empty()) {
        EXPECT_TRUE(got.has_value())
            << c.text << " path " << int(path) << ": " << (got ? "" : got.error().message);
      } else {
        ASSERT_FALSE(got.has_value()) << c.text << " path " << int(path);
        EXPECT_EQ(got.error().message, expected) << c.text << " path " << int(path);
      }
    }
  }
}

TEST(TomlSchema, ReadsTablesArraysAndDefaults) {
  const char* text = R"(
[x]
a = "q"
ignored = { deep = [1, 2, { z = 3 }] }
c = true
[[x.more]]
k = 1
[x.nested.table]
v = 2
)";
  for (auto path : {ReadPath::document, ReadPath::value}) {
    auto got = read_at<Abc>(text, "x", path);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, (Abc{.a = "q", .b = 7, .c = true, .d = std::nullopt, .colors = {}}));
  }
  auto array =
      read_at<Abc>("x = ['q', 3, false, 'd', ['blue'], 'ignored']", "x", ReadPath::document);
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(*array, (Abc{.a = "q", .b = 3, .c = false, .d = "d", .colors = {Color::blue}}));
  auto date_text = read_at<Abc>("x = {a = 1979-05-27T07:32:00Z, c = true}", "x", ReadPath::value);
  ASSERT_TRUE(date_text.has_value());
  EXPECT_EQ(date_text->a, "1979-05-27T07:32:00Z");
}

TEST(TomlSchema, ReadsEnumerationsInBothForms) {
  struct Case {
    const char* text;
    std::optional<Color> color;
    const char* document;
    const char* value;
  };
  const Case cases[] = {
      {"x = 'green'", Color::green, "", ""},
      {"x = { blue = {} }", Color::blue, "", ""},
      {"x = { blue = [] }", Color::blue, "", ""},
      {"[x.red]", Color::red, "", ""},
      {"x = 'Green'", std::nullopt,
       "unknown variant `Green`, expected one of `red`, `green`, `blue`",
       "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      // the name is checked before the payload
      {"x = { pink = [1] }", std::nullopt,
       "unknown variant `pink`, expected one of `red`, `green`, `blue`",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {"x = {}", std::nullopt, "wanted exactly 1 element, found 0 elements",
       "wanted exactly 1 element, found 0 elements"},
      {"x = { red = {}, blue = {} }", std::nullopt, "wanted exactly 1 element, more than 1 element",
       "wanted exactly 1 element, more than 1 element"},
      {"x = { red = { a = 1 } }", std::nullopt, "expected empty table", "expected empty table"},
      {"x = { red = [1] }", std::nullopt, "expected empty table", "expected empty array"},
      {"[[x.red]]", std::nullopt, "expected empty array", "expected empty array"},
      {"x = { red = 'on' }", std::nullopt, "expected table, found string",
       "expected table, found string"},
      {"x = { red = 1979-05-27 }", std::nullopt, "expected table, found datetime",
       "expected table, found datetime"},
      {"x = 2", std::nullopt, "wanted string or table",
       "invalid type: unit variant, expected string only"},
      {"x = 1979-05-27", std::nullopt, "wanted string or table",
       "invalid type: unit variant, expected string only"},
  };
  for (const auto& c : cases) {
    for (auto path : {ReadPath::document, ReadPath::value}) {
      auto got = read_at<Color>(c.text, "x", path);
      if (c.color) {
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, *c.color) << c.text;
      } else {
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().message, path == ReadPath::document ? c.document : c.value)
            << c.text << " path " << int(path);
      }
    }
  }
  auto two = read_at<Side>("x = 'Left'", "x", ReadPath::document);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "unknown variant `Left`, expected `left` or `right`");
}

TEST(TomlSchema, DocumentErrorsCarryKeyPathAndPosition) {
  const char* text = "name = 'n'\n[sides]\nup = 'left'\ndown = 'middle'\n";
  toml::table doc = parse_ok(text);
  auto got = read_document<Outer>(doc);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "unknown variant `middle`, expected `left` or `right`");
  EXPECT_EQ(got.error().key, "sides.down");
  EXPECT_EQ(got.error().source, "test.toml");
  EXPECT_EQ(got.error().line, 4u);
  EXPECT_EQ(got.error().column, 8u);
  EXPECT_EQ(got.error().to_string(),
            "unknown variant `middle`, expected `left` or `right` (key `sides.down`, test.toml "
            "line 4, column 8)");

  // The same value read on the value path carries the key path but no position.
  auto from_value = read_value<Outer>(doc);
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().key, "sides.down");
  EXPECT_EQ(from_value.error().line, std::nullopt);

  auto nested =
      read_document<Outer>(parse_ok("name = 'n'\n[inner]\na = 'q'\ncolors = ['red', 5]\n"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().key, "inner.colors[1]");
  EXPECT_EQ(nested.error().message, "wanted string or table");

  auto quoted = read_document<Outer>(parse_ok("name = 'n'\nsides = { 'a b' = 'up' }\n"));
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().key, "sides.\"a b\"");
}

TEST(TomlSchema, SyntaxErrorsKeepTheParsersMessage) {
  auto repeated = parse("[t]\nname = 'a'\nname = 'b'\n", "manifest.toml");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().message.find("'name'"), std::string::npos) << repeated.error().message;
  EXPECT_EQ(repeated.error().source, "manifest.toml");
  EXPECT_EQ(repeated.error().line, 3u);

  auto broken = parse("a = \n", "manifest.toml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().line, 1u);
}

// toml++ 3.3.0 tests characters for white space through a table that is undefined for U+00A1-
// U+0499, U+2C5E-U+3057 (less U+3000) and U+FB26-U+FEFE. Where it would test one, the text is
// refused before the library sees it, also where the library reads differently from plain TOML.
TEST(TomlSchema, RefusesTextTheLibraryWouldTestForWhiteSpace) {
  struct Case {
    std::string text;
    std::string message;  // empty: read
    std::uint32_t line = 0;
    std::uint32_t column = 0;
  };
  const std::string outside = "non-ASCII character outside a string or comment";
  const std::string escaped = "non-ASCII character after a backslash";
  const Case cases[] = {
      // A backslash in a basic string, followed by it or by blanks and it.
      {"a=\"\"\"\\\xc3\xa9", escaped, 1, 7},
      {"a = \"\"\"\\ \xc3\xa9\"\"\"", escaped, 1, 10},
      {"a = \"\\\xce\xbf\"", escaped, 1, 7},
      // After a line-ending backslash the library tests what follows the line's end, through
      // what it takes for white space (U+3000 here), up to the first character it keeps.
      {"a = \"\"\"\\\n\xc3\xa9\"\"\"", "U+00E9 cannot follow a line-ending backslash", 2, 1},
      {"a = \"\"\"\\  \r\n\n \t\xe3\x80\x80\xe3\x80\x81\"\"\"",
       "U+3001 cannot follow a line-ending backslash", 3, 4},
      // A bare value is read ahead to a byte that ends a value, through quotes and brackets.
      {"a=0\"\xc3\xa9", outside, 1, 5},
      {"a=1979-05-27\"\xc3\xa9", outside, 1, 14},
      {"a=[0\"\xc3\xa9", outside, 1, 6},
      {"a=1'\xc3\xa9", outside, 1, 5},
      {"a = {b = 0[\"\xc3\xa9\"]}", outside, 1, 13},
      // A quote after a whole value opens no string.
      {"a = 1979-05-27 07:32:00\"\xc3\xa9\"", outside, 1, 25},
      {"a = 'x' \"\xc3\xa9\"", outside, 1, 10},
      {"a = [1,\n  2 \"\xc3\xa9\"]", outside, 2, 6},
      // Where TOML puts strings they are the library's to read.
      {"a = \"\"\"\\\n  \xe4\xb8\xad\"\"\"", ""},
      {"a = \"\"\"\\\n  \"\xc3\xa9\"\"\"", ""},
      {"a = [\n  \"\xc3\xa9\", # \xc3\xa9\n  '\xc3\xa9',\n]\nb = { c = \"\xc3\xa9\" }", ""},
      {"a = 0 # \"\xc3\xa9\nb = \"\\u00e9\\\\\" # \xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text, "manifest.toml");
    if (c.message.empty()) {
      EXPECT_TRUE(doc.has_value()) << c.text << ": " << doc.error().to_string();
      continue;
    }
    ASSERT_FALSE(doc.has_value()) << c.text;
    const TomlError want{
        .message = c.message, .source = "manifest.toml", .line = c.line, .column = c.column};
    EXPECT_EQ(doc.error().to_string(), want.to_string()) << c.text;
  }
}

// Every character of the Basic Multilingual Plane after a line-ending backslash: refused exactly
// where the library's table has its gaps, and read as it stands elsewhere (a sanitizer build shows
// the library never reaches a gap).
TEST(TomlSchema, LineEndingBackslashRefusesOnlyTheLibrarysGaps) {
  const auto in_gap = [](char32_t c) {
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
           (c >= 0xFB26 && c <= 0xFEFE);
  };
  std::string document;
  std::size_t kept = 0;
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text = "a = \"\"\"\\\n";
    append_utf8(text, c);
    text += "x\"\"\"\n";
    if (in_gap(c)) {
      auto doc = parse(text, "t.toml");
      ASSERT_FALSE(doc.has_value()) << std::hex << static_cast<std::uint32_t>(c);
      EXPECT_EQ(doc.error().line, 2u);
      EXPECT_NE(doc.error().message.find("line-ending backslash"), std::string::npos);
    } else {
      document += "k" + std::to_string(c) + text.substr(1);
      ++kept;
    }
  }
  auto doc = parse(document, "t.toml");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->size(), kept);
  // What the library takes for white space is dropped, anything else kept.
  EXPECT_EQ((*doc)["k20013"].value<std::string>(), "\xe4\xb8\xadx");  // U+4E2D
  EXPECT_EQ((*doc)["k12288"].value<std::string>(), "x");              // U+3000
}

TEST(TomlSchema, WritesByOmissionRulesAndReadsBack) {
  Outer value{.name = "n",
              .inner = Abc{.a = "q", .b = 0, .c = false, .d = "", .colors = {}},
              .sides = {{"z", Side::right}, {"B", Side::left}, {"a", Side::left}},
              .big = std::numeric_limits<std::int64_t>::max()};
  auto table = write_table(value);
  ASSERT_TRUE(table.has_value()) << table.error().message;
  // Empty lists are left out; defaults, false and empty texts are written.
  const toml::table& inner = *(*table)["inner"].as_table();
  EXPECT_EQ(inner.size(), 4u);
  EXPECT_EQ(inner["b"].value<std::int64_t>(), 0);
  EXPECT_EQ(inner["c"].value<bool>(), false);
  EXPECT_EQ(inner["d"].value<std::string>(), "");
  EXPECT_FALSE(inner.contains("colors"));
  // The in-memory table holds its keys in byte order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *(*table)["sides"].as_table()) keys.emplace_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "z"}));

  auto back = read_value<Outer>(*table);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, value);

  value.big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto too_large = write_table(value);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message, "u64 value was too large");
  EXPECT_EQ(too_large.error().key, "big");
}

}  // namespace
}  // namespace kav::toml_schema
