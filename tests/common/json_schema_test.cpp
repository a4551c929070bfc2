/*
 * Checks the schema-driven JSON layer. Schema and EnumSchema specializations describe Point, Shape
 * and Color as named fields that are required, defaulted or optional, and the reader, writer and
 * debug printer all follow those descriptions. Text is first turned into a TokenList by tokenize,
 * and a Reader over those tokens fills a record; read_text does both steps, while read_value reads
 * from an in-memory json::Value. The tests cover defaults and skipped keys, the array form, and
 * exact error messages with line and column. They also cover limits on nesting, token count and
 * number range, and writing back in declaration order.
 */
#include "common/json_schema.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kav {

enum class Color { red, dark_green, blue };

struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
  bool operator==(const Point&) const = default;
};

struct Shape {
  std::string name;
  Color color = Color::red;
  std::vector<Point> points;
  std::optional<std::string> note;
  std::string tag;
  std::map<std::string, std::uint64_t> weights;
  bool operator==(const Shape&) const = default;
};

namespace schema {
template <>
struct EnumSchema<Color> {
  static constexpr std::string_view name = "Color";
  // These are the names used in JSON; the debug form prints the variant differently, as DarkGreen.
  static constexpr std::array variants{Variant<Color>{"red", Color::red},
                                       Variant<Color>{"dark_green", Color::dark_green},
                                       Variant<Color>{"blue", Color::blue}};
};
template <>
struct Schema<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::tuple{required("x", &Point::x), optional("label", &Point::label).required_in_array()};
  // With this set, an empty label is written as null, while Shape's empty note is left out of the
  // written text.
  static constexpr bool absent_as_null = true;
};
template <>
struct Schema<Shape> {
  static constexpr std::string_view name = "Shape";
  static std::string default_tag() { return "untagged"; }
  static constexpr auto fields = std::tuple{
      required("name", &Shape::name),
      defaulted("color", &Shape::color),
      defaulted("points", &Shape::points),
      optional("note", &Shape::note),
      defaulted("tag", &Shape::tag, &default_tag),
      defaulted("weights", &Shape::weights)
          .omit_if([](const std::map<std::string, std::uint64_t>& m) { return m.empty(); }),
  };
};
}  // namespace schema

namespace {

TEST(JsonSchema, ReadsObjectsWithDefaultsAndSkipsUnknownKeys) {
  auto s = json::read_text<Shape>(
      R"({"name":"sq","extra":{"deep":[1,{"x":2}]},"points":[{"x":1},{"x":2,"label":"b"}],"note":null})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->name, "sq");
  EXPECT_EQ(s->color, Color::red);
  EXPECT_EQ(s->tag, "untagged");
  EXPECT_EQ(s->note, std::nullopt);
  EXPECT_EQ(s->points, (std::vector<Point>{{1, std::nullopt}, {2, "b"}}));
}

// Texts are written over what the output held: shorter, longer than its room, and escaped.
TEST(JsonSchema, ReadingIntoAUsedRecordKeepsNoneOfItsOldText) {
  const std::string text =
      R"({"name":"a name longer than the room a short string has","note":"n\u00e9",)"
      R"("tag":"a tag of twenty char","points":[{"x":1,"label":""}]})";
  json::TokenList tokens;
  // tokenize returns an optional error, so a false result means success; the same tokens are then
  // read three times by fresh Readers.
  ASSERT_FALSE(json::tokenize(text, tokens));
  for (const std::string& old :
       std::vector<std::string>{"", "an old name", std::string(100, 'o')}) {
    // Each text field is prefilled with old text of length 0, 11 or 100, so the read must replace
    // it rather than keep leftover bytes.
    Shape used{old, Color::blue, {{1, old}}, old, old, {{old, 1}}};
    json::Reader r(tokens);
    ASSERT_TRUE(json::read_into(r, used));
    EXPECT_EQ(used, *json::read_text<Shape>(text)) << old;
  }
}

TEST(JsonSchema, TextErrorsCarryTheirMessageAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"Name":"a"})", "missing field `name` at line 1 column 12"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name":"a","color":"purple"})",
       "unknown variant `purple`, expected one of `red`, `dark_green`, `blue` at line 1 column 28"},
      {R"({"name":"a","color":{"blue":null,"red":null}})",
       "invalid value: map, expected map with a single key at line 1 column 44"},
      {R"({"name":"a","points":[{"x":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"name":"a","points":[{"x":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"name":"a","points":[{"x":1.5}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 30"},
      {R"("sq")", "invalid type: string \"sq\", expected struct Shape at line 1 column 4"},
      {R"([])", "invalid length 0, expected struct Shape with 6 elements at line 1 column 2"},
      {R"({"name":"a","points":[[1]]})",
       "invalid length 1, expected struct Point with 2 elements at line 1 column 25"},
      {R"({"name":"a","points":[[1,null,3]]})",
       "invalid length 3, expected fewer elements in array at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto s = json::read_text<Shape>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.error) << c.text;
  }
}

// Syntax errors come from tokenize itself, before any schema is applied.
TEST(JsonSchema, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"{\"name\":", "unexpected end of input at line 1 column 8"},
      {"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
      {"{\"name\":\"a\",}", "trailing comma in an object at line 1 column 13"},
      {"{\"name\" \"a\"}", "expected `:` after a key at line 1 column 9"},
      {"{name:1}", "expected a string key at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` in an array at line 1 column 4"},
      {"\n  tru", "invalid literal at line 2 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "unexpected end of input at line 1 column 1"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\ud800\"", "unpaired surrogate in a \\u escape at line 1 column 8"},
      {"\"\\udc00\"", "lone low surrogate in a \\u escape at line 1 column 7"},
      {"\"a\tb\"", "control character in a string at line 1 column 3"},
      {"\"\xc3\x28\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected a value at line 1 column 1"},  // a byte-order mark
      {std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    json::TokenList tokens;
    auto err = json::tokenize(c.text, tokens);
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->to_string(), c.error) << c.text;
  }
}

TEST(JsonSchema, TokenizerDecodesEscapesAndNumbers) {
  json::TokenList tokens;
  ASSERT_FALSE(json::tokenize(
      R"(["a\"\/\u00e9\ud83d\ude00", 18446744073709551615, -9223372036854775808, 18446744073709551616, 0, -0, 1e2])",
      tokens));
  // Nine tokens: the two array brackets plus seven values.
  ASSERT_EQ(tokens.tokens.size(), 9u);
  // The escapes, including the surrogate pair, are decoded to UTF-8 in the token's text.
  EXPECT_EQ(tokens.at(1).text, "a\"/\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(tokens.at(2).unsigned_integer, 18446744073709551615u);
  EXPECT_EQ(tokens.at(3).integer, INT64_MIN);
  EXPECT_EQ(tokens.tokens[4].type, json::TokenType::floating);  // past 64 bits
  // Both 0 and -0 are stored as unsigned integers.
  EXPECT_EQ(tokens.tokens[5].type, json::TokenType::unsigned_integer);
  EXPECT_EQ(tokens.tokens[6].type, json::TokenType::unsigned_integer);
  EXPECT_EQ(tokens.at(7).floating, 100.0);
  // 128 levels of nesting are fine.
  EXPECT_FALSE(json::tokenize(std::string(128, '[') + std::string(128, ']'), tokens));
}

TEST(JsonSchema, UnderflowRoundsToZeroAndOverflowIsRefused) {
  struct Case {
    const char* text;
    std::optional<double> value;  // none: refused as out of range
  };
  const Case cases[] = {
      {"1e-400", 0.0},          {"-1e-400", -0.0},         {"123e-330", 0.0},
      {"0.00001e-320", 0.0},    {"5e-324", 5e-324},        {"1e400", std::nullopt},
      {"-1e400", std::nullopt}, {"0.1e310", std::nullopt}, {"1000e-311", 1e-308},
  };
  for (const auto& c : cases) {
    json::TokenList tokens;
    auto err = json::tokenize(c.text, tokens);
    if (!c.value) {
      ASSERT_TRUE(err.has_value()) << c.text;
      EXPECT_EQ(err->message, "number out of range") << c.text;
      continue;
    }
    ASSERT_FALSE(err.has_value()) << c.text << ": " << err->to_string();
    const double v = tokens.at(0).floating;
    EXPECT_EQ(v, *c.value) << c.text;
    EXPECT_EQ(std::signbit(v), std::signbit(*c.value)) << c.text;
  }
  // Anywhere in a record, even under a key that is skipped.
  auto p = json::read_text<Point>(R"({"x":1,"y":2,"noise":1e-400})");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
}

TEST(JsonSchema, OneTextMakesABoundedNumberOfTokens) {
  auto zeros = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    return text + "]";
  };
  json::TokenList tokens;
  // Each zero is a token, and so are the brackets.
  EXPECT_FALSE(json::tokenize(zeros(json::max_tokens - 2), tokens));
  auto err = json::tokenize(zeros(json::max_tokens - 1), tokens);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "text too large: more than 4194304 tokens");
  EXPECT_LE(sizeof(json::PackedToken), 12u);
}

// An element far larger than the input that names it.
struct Wide {
  std::array<char, std::size_t{1} << 20> bytes{};
  int n = 0;
};

}  // namespace
}  // namespace kav

template <>
struct kav::json::JsonCodec<kav::Wide> {
  // A Wide reads from just an integer, so the string "x" fails as not an i32.
  static bool read(Reader& r, kav::Wide& out) { return read_into(r, out.n); }
};

namespace kav {
namespace {

TEST(JsonSchema, ListsReserveNoMoreThanTheInputHolds) {
  // Room for 200,000 elements of 1 MiB would be 200 GB; the first element is already wrong.
  std::string text = "[\"x\"";
  for (int i = 0; i < 200'000; ++i) text += ",1";
  text += "]";
  // Reserving room from the element count would ask for about 200 GB, yet the read must fail at
  // the first element without it.
  auto r = json::read_text<std::vector<Wide>>(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected i32");
}

TEST(JsonSchema, ArrayFormTakesDefaultsForTrailingFields) {
  // The array form fills fields by position, name then color; the single-key object names the
  // variant, and the rest take their defaults.
  auto s = json::read_text<Shape>(R"(["sq", {"dark_green": null}])");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->color, Color::dark_green);
  EXPECT_EQ(s->tag, "untagged");
}

TEST(JsonSchema, WritesInDeclarationOrderAndReadsBackFromAValue) {
  Shape shape{"sq", Color::blue, {{7, std::nullopt}}, std::nullopt, "t", {}};
  json::Value v = json::write(shape);
  EXPECT_EQ(v.dump(), R"({"name":"sq","color":"blue","points":[{"x":7,"label":null}],"tag":"t"})");
  // write_text must produce the same bytes as building a Value and dumping it.
  EXPECT_EQ(json::write_text(shape), v.dump());
  Shape escapes{"q\"\\\b\f\n\r\t\x01/\xc3\xa9", Color::red, {}, "n", "", {{"k", 1}}};
  EXPECT_EQ(json::write_text(escapes), json::write(escapes).dump());
  EXPECT_EQ(*json::write_text(std::string("\x1f")), R"("\u001f")");
  EXPECT_FALSE(json::write_text(std::string("\xff")));
  auto back = json::read_value<Shape>(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, shape);

  // The in-memory path has no position; a repeated key has already collapsed.
  auto bad = json::read_value<Shape>(json::Value::parse(R"({"name":1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid type: integer `1`, expected a string");
}

TEST(JsonSchema, DebugForm) {
  Shape shape{"a\"b", Color::dark_green, {{1, "x"}}, std::nullopt, "", {{"k", 2}}};
  EXPECT_EQ(
      schema::debug_string(shape),
      R"(Shape { name: "a\"b", color: DarkGreen, points: [Point { x: 1, label: Some("x") }], )"
      R"(note: None, tag: "", weights: {"k": 2} })");
}

TEST(JsonSchema, DumpRefusesInvalidUtf8) {
  EXPECT_FALSE(json::dump_compact(json::Value("\xff")));
  EXPECT_EQ(*json::dump_compact(json::Value("\xc3\xa9/\x01")), "\"\xc3\xa9/\\u0001\"");
}

}  // namespace
}  // namespace kav
