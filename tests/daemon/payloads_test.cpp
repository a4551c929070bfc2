/*
 * Checks the JSON forms of the digest payloads. Written forms are compared as exact compact text.
 * Reads go through a parsed value, as a frame's payload does, and then to the typed struct. Each
 * read case either must give an equal value or must fail with an error message that starts with a
 * given prefix. Both the object form and the positional array form are covered, along with
 * defaults for missing fields, unknown keys, nulls and out-of-range numbers.
 */
#include "daemon/payloads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_schema.hpp"

namespace kav::daemon {
namespace {

using ::testing::StartsWith;

// Builds a turn holding a single agent entry; a nullopt input is written as JSON null, as the
// DigestResult case shows.
term::Turn turn(std::optional<std::string> input, std::string agent) {
  term::Turn t;
  t.input = std::move(input);
  t.entries.push_back(term::digest_entry_agent(std::move(agent)));
  return t;
}

template <class T>
std::string written(const T& value) {
  // dump() gives compact text, so the expected strings have no spaces and list keys in the order
  // the writer emits them.
  return json::write(value).dump();
}

TEST(Payloads, WrittenFormsOmitOnlyWhatMayBeOmitted) {
  // `over` is always written, even as an empty object, while each unset DigestOverride field is
  // left out; a false sprint_collapse is still written because only nullopt is omitted.
  EXPECT_EQ(written(DigestReq{"cc", 0, {}}), R"({"id":"cc","from_version":0,"over":{}})");
  EXPECT_EQ(written(DigestOverride{}), "{}");
  EXPECT_EQ(written(DigestOverride{std::nullopt, std::nullopt, false}),
            R"({"sprint_collapse":false})");
  EXPECT_EQ(written(DigestOverride{3, std::nullopt, false}),
            R"({"window_turns":3,"sprint_collapse":false})");
  EXPECT_EQ(written(DigestReq{"s", 5, DigestOverride{1, 2, true}}),
            R"({"id":"s","from_version":5,"over":{"window_turns":1,"arg_truncation":2,)"
            R"("sprint_collapse":true}})");
  // With no digest, only the version is written.
  EXPECT_EQ(written(DigestResult{}), R"({"version":0})");
  EXPECT_EQ(written(DigestResult{term::Digest{{turn(std::nullopt, "hi")}}, 2}),
            R"({"digest":{"turns":[{"input":null,"entries":[{"Agent":"hi"}]}]},"version":2})");
  EXPECT_EQ(written(DigestUpdate{1, 0, {}}), R"({"version":1,"from":0,"turns":[]})");
  EXPECT_EQ(written(DigestUpdate{4, 1, {turn("go", "ok")}}),
            R"({"version":4,"from":1,"turns":[{"input":"go","entries":[{"Agent":"ok"}]}]})");
}

// Reads `text` as a payload value (as a frame's payload arrives) and then as a T.
template <class T>
std::expected<T, json::JsonError> read_payload(std::string_view text) {
  return json::read_value<T>(json::Value::parse(text));
}

// An empty `expected` means the read must fail, and `error_prefix` is then matched against the
// error's text.
template <class T>
struct ReadCase {
  std::string text;
  std::optional<T> expected;
  std::string error_prefix;
};

template <class T>
void check_reads(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    // ASSERT_* inside this void helper returns from it, so a failing case skips the cases after it
    // in the same list.
    auto r = read_payload<T>(c.text);
    if (c.expected) {
      // gtest streams the message only when the assertion fails, so r.error() is reached only when
      // r holds an error.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_THAT(r.error().to_string(), StartsWith(c.error_prefix)) << c.text;
    }
  }
}

TEST(Payloads, DigestReqReading) {
  // This is what reading gives when every field but the id is missing: version 0 and an override
  // with every field unset.
  const DigestReq cc{"cc", 0, {}};
  // A null inside `over` counts as unset, but `over` itself being null fails. The largest unsigned
  // 64-bit value is read exactly, while -1 and 1.5 are rejected.
  check_reads<DigestReq>({
      {R"({"id":"cc"})", cc, ""},
      {R"(["cc"])", cc, ""},
      {R"({"over":{"window_turns":null},"id":"cc","x":[1]})", cc, ""},
      {R"({"id":"a","id":"cc"})", cc, ""},  // the value keeps the last
      {R"(["s",9,{"arg_truncation":4}])", DigestReq{"s", 9, {std::nullopt, 4, std::nullopt}}, ""},
      {R"({"id":"s","from_version":18446744073709551615})",
       DigestReq{"s", 18446744073709551615u, {}}, ""},
      {R"({})", std::nullopt, "missing field `id`"},
      {R"([])", std::nullopt, "invalid length 0, expected struct DigestReq with 3 elements"},
      {R"(["s",0,{},1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"id":"cc","over":null})", std::nullopt,
       "invalid type: null, expected struct DigestOverride"},
      {R"({"id":"cc","from_version":null})", std::nullopt, "invalid type: null"},
      {R"({"id":"cc","from_version":-1})", std::nullopt, "invalid value: integer `-1`"},
      {R"({"id":"cc","from_version":1.5})", std::nullopt, "invalid type: floating point `1.5`"},
      {R"("cc")", std::nullopt, R"(invalid type: string "cc", expected struct DigestReq)"},
  });
}

TEST(Payloads, DigestOverrideReading) {
  // Every field is optional in both forms, so an empty array and all-null fields give the default,
  // and an array may stop early, as [3] does.
  check_reads<DigestOverride>({
      {"{}", DigestOverride{}, ""},
      {R"({"window_turns":null,"arg_truncation":null,"sprint_collapse":null})", DigestOverride{},
       ""},
      {"[]", DigestOverride{}, ""},
      {"[3]", DigestOverride{3, std::nullopt, std::nullopt}, ""},
      {"[null,null,false]", DigestOverride{std::nullopt, std::nullopt, false}, ""},
      {"[1,2,true,4]", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"sprint_collapse":"no"})", std::nullopt,
       R"(invalid type: string "no", expected a boolean)"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct DigestOverride"},
  });
}

TEST(Payloads, DigestResultReading) {
  const term::Digest one{{turn("add", "done")}};
  // A null or missing digest leaves the optional empty, and a missing version reads as 0, but an
  // explicit null version fails.
  check_reads<DigestResult>({
      {"{}", DigestResult{}, ""},
      {R"({"version":0})", DigestResult{}, ""},
      {R"({"digest":null,"version":4})", DigestResult{std::nullopt, 4}, ""},
      {"[]", DigestResult{}, ""},
      {R"([null,4])", DigestResult{std::nullopt, 4}, ""},
      {R"({"digest":{"turns":[{"input":"add","entries":[{"Agent":"done"}]}]},"version":2})",
       DigestResult{one, 2}, ""},
      {R"({"digest":{"turns":[]}})", DigestResult{term::Digest{}, 0}, ""},
      {R"([null,4,5])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"({"version":null})", std::nullopt, "invalid type: null"},
      {R"({"digest":{}})", std::nullopt, "missing field `turns`"},
      {"null", std::nullopt, "invalid type: null, expected struct DigestResult"},
  });
  // Written and read back.
  for (const DigestResult& r : {DigestResult{}, DigestResult{one, 7}}) {
    // Reads the written value straight back without going through text, so what is checked is that
    // writing and reading agree on each field.
    auto back = json::read_value<DigestResult>(json::write(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
  }
}

TEST(Payloads, DigestUpdateReading) {
  // All three fields are required. An empty object reports `version` first, so the missing fields
  // are named in declaration order.
  check_reads<DigestUpdate>({
      {R"({"version":1,"from":0,"turns":[]})", DigestUpdate{1, 0, {}}, ""},
      {R"([2,1,[{"input":null,"entries":[]}]])", DigestUpdate{2, 1, {term::Turn{}}}, ""},
      {"{}", std::nullopt, "missing field `version`"},
      {R"({"version":1})", std::nullopt, "missing field `from`"},
      {R"({"version":1,"from":0})", std::nullopt, "missing field `turns`"},
      {"[1,0]", std::nullopt, "invalid length 2, expected struct DigestUpdate with 3 elements"},
      {R"({"version":1,"from":0,"turns":null})", std::nullopt, "invalid type: null"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct DigestUpdate"},
  });
}

}  // namespace
}  // namespace kav::daemon
