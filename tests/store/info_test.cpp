/*
 * Tests the text form of the info record and its file in a folder. info_to_json writes a compact
 * object in a fixed key order and leaves out absent keys. info_from_json reads that object, or a
 * positional array, with strict rules on repeated keys, missing keys and number ranges. write_info
 * and read_info keep the text in info.json. In the file layer a failed read gives nullopt, and a
 * failed write gives an IoErrorKind. The helpers build the minimal record, write and read raw
 * bytes, and splice keys into the minimal text.
 */
#include "store/info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace kav::store {
namespace {

using std::filesystem::path;

// The exact output for sample(): the five required keys in writing order, with no spaces.
constexpr std::string_view minimal_info =
    R"({"id":"cc","started":"0","pid":4242,"session_id":"cc-session","state":"live_agent"})";

// Must agree field for field with minimal_info, which several tests use as its expected text.
InfoJson sample() { return InfoJson("cc", "0", 4242, "cc-session", "live_agent"); }

// Binary mode writes the bytes as given, so tests can plant invalid UTF-8 or a byte-order mark in
// info.json.
void put(const path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads byte for byte, so the file can be compared exactly with info_to_json.
std::string slurp(const path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The minimal record with `extra` inserted before its closing brace.
std::string with(std::string_view extra) {
  std::string text(minimal_info);
  // size() - 1 is the closing brace, so `extra` must begin with a comma: with(R"(,"a":1)") ends in
  // "state":"live_agent","a":1}.
  text.insert(text.size() - 1, extra);
  return text;
}

TEST(InfoJson, CompactFormKeepsTableOrderAndOmitsAbsentKeys) {
  auto info = sample();
  EXPECT_EQ(info_to_json(info), std::string(minimal_info));
  info.adapter = "cc";
  EXPECT_EQ(
      info_to_json(info),
      R"({"id":"cc","started":"0","pid":4242,"session_id":"cc-session","state":"live_agent","adapter":"cc"})");
  // Set after adapter, yet written before it: the output follows table order, not the order of
  // assignment.
  info.parent_pid = 7;
  EXPECT_EQ(
      info_to_json(info),
      R"({"id":"cc","started":"0","pid":4242,"session_id":"cc-session","state":"live_agent","parent_pid":7,"adapter":"cc"})");
}

TEST(InfoJson, EveryKeyRoundTrips) {
  auto info = sample();
  // The text variant of pid, next to the numeric one in sample().
  info.pid = PidValue::text("pid-7");
  // The largest u32. The value on the last_active_ms line is the largest u64, so both ranges are
  // covered up to their top.
  info.parent_pid = 4294967295u;
  info.cwd = "C:\\work \"q\"\n\t\x01\x1f\b\f/caf\xC3\xA9";
  info.status = "ok";
  info.last_active_ms = 18446744073709551615ull;
  info.driven_by = "brain";
  info.viewer_count = 0;
  info.rest_state = "awake";
  info.dormant_since_ms = 1;
  info.auto_suspend_after_ms = 2;
  info.resources = "r";
  info.home_subnet = "h";
  info.adapter = "cc:fast";
  // Nested object. The expected text ends in a comma, so this key is not the last one written.
  info.psyche_host_error = PsycheHostError{"crash", "12", 3};
  info.controllable = false;
  info.input_backpressure = true;
  const auto text = info_to_json(info);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_NE(text->find(R"("cwd":"C:\\work \"q\"\n\t\u0001\u001f\b\f/caf)"), std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("psyche_host_error":{"reason":"crash","ts":"12","attempts":3},)"),
            std::string::npos);
  EXPECT_FALSE(text->ends_with("\n"));
  const auto back = info_from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, info);
}

// pid is an unsigned 32-bit number or any string. One past the u32 maximum, negatives, fractions,
// exponents, booleans, null, arrays and objects all fail with one message.
TEST(InfoJson, PidForms) {
  struct Case {
    std::string_view pid;
    std::optional<PidValue> expected;
  };
  const Case cases[] = {
      {"4242", PidValue::number(4242)},
      {"4294967295", PidValue::number(4294967295u)},
      {"\"4242\"", PidValue::text("4242")},
      {"\"\"", PidValue::text("")},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"4242.0", std::nullopt},
      {"4e3", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[4242]", std::nullopt},
      {"{\"n\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pid));
    // cwd comes after pid, so a passing case also shows that reading goes on correctly past the
    // pid value.
    const std::string text = R"({"id":"a","started":"0","pid":)" + std::string(c.pid) +
                             R"(,"session_id":"s","state":"x","cwd":"after"})";
    const auto info = info_from_json(text);
    if (c.expected) {
      ASSERT_TRUE(info) << info.error().to_string();
      EXPECT_EQ(info->pid, *c.expected);
      EXPECT_EQ(info->cwd, "after");
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message, "data did not match any variant of untagged enum PidValue");
    }
  }
}

// An empty `error` means the text must read. Otherwise the error's to_string must contain it.
TEST(InfoJson, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown keys are skipped whatever their value, and keys are case-sensitive, so "Adapter" is
  // unknown. null counts as absent but still counts as a key when repeats are checked. A
  // missing-key error names the first missing key in table order. psyche_host_error also reads
  // from a three-element array. A leading byte-order mark is rejected.
  const Case cases[] = {
      {"unknown keys of any value", with(R"(,"extra":{"deep":[1,null]},"Adapter":"x")"), ""},
      {"null optional", with(R"(,"cwd":null,"psyche_host_error":null)"), ""},
      {"surrounding white space", " \n" + std::string(minimal_info) + "\r\n\t", ""},
      {"repeated key", with(R"(,"state":"again")"), "duplicate field `state`"},
      {"repeated after null", with(R"(,"cwd":null,"cwd":"x")"), "duplicate field `cwd`"},
      {"missing state", R"({"id":"cc","started":"0","pid":4242,"session_id":"cc-session"})",
       "missing field `state`"},
      {"first missing in table order", R"({"state":"x"})", "missing field `id`"},
      {"negative u32", with(R"(,"parent_pid":-1)"), "invalid value"},
      {"u64 with a fraction", with(R"(,"last_active_ms":1.5)"), "invalid type"},
      {"u32 out of range", with(R"(,"viewer_count":4294967296)"), "invalid value"},
      {"boolean as text", with(R"(,"controllable":"true")"), "invalid type"},
      {"number as string key", with(R"(,"cwd":5)"), "invalid type"},
      {"psyche error missing attempts", with(R"(,"psyche_host_error":{"reason":"r","ts":"t"})"),
       "missing field `attempts`"},
      {"psyche error as array", with(R"(,"psyche_host_error":["r","t",2])"), ""},
      {"short psyche error array", with(R"(,"psyche_host_error":["r","t"])"),
       "invalid length 2, expected struct PsycheHostError with 3 elements"},
      {"not an object", R"("cc")", "invalid type: string \"cc\", expected struct InfoJson"},
      {"trailing value", std::string(minimal_info) + "{}", "at line"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(minimal_info), "expected value"},
      {"empty text", "", "at line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto info = info_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(info) << info.error().to_string();
    } else {
      ASSERT_FALSE(info);
      EXPECT_NE(info.error().to_string().find(c.error), std::string::npos)
          << info.error().to_string();
    }
  }
}

// Rewriting a read record drops unknown keys and null keys, because neither is kept in InfoJson.
TEST(InfoJson, RewritingDropsUnknownKeysAndNulls) {
  const auto info = info_from_json(with(R"(,"cwd":null,"zzz":1,"adapter":"cc")"));
  ASSERT_TRUE(info);
  EXPECT_EQ(
      info_to_json(*info),
      R"({"id":"cc","started":"0","pid":4242,"session_id":"cc-session","state":"live_agent","adapter":"cc"})");
}

// An array is read positionally. It needs at least 9 elements (9 reads, 8 fails) and at most 20.
// Trailing elements left out are absent, though the length error always says 20.
TEST(InfoJson, ArrayForm) {
  const auto nine =
      info_from_json(R"(["cc","0",4242,"cc-session","live_agent",null,null,null,null])");
  ASSERT_TRUE(nine) << nine.error().to_string();
  EXPECT_EQ(*nine, sample());

  const auto eight = info_from_json(R"(["cc","0",4242,"cc-session","live_agent",null,null,null])");
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().message, "invalid length 8, expected struct InfoJson with 20 elements");

  // By position: index 5 is parent_pid, 8 is last_active_ms and 9 is driven_by.
  const auto ten = info_from_json(R"(["cc","0","p","s","x",1,"c",null,5,"brain"])");
  ASSERT_TRUE(ten) << ten.error().to_string();
  EXPECT_EQ(ten->pid, PidValue::text("p"));
  EXPECT_EQ(ten->parent_pid, 1u);
  EXPECT_EQ(ten->last_active_ms, 5u);
  EXPECT_EQ(ten->driven_by, "brain");
  EXPECT_EQ(ten->adapter, std::nullopt);

  // 5 + 15 = 20 elements, the most accepted; one more null gives 21, which fails.
  std::string full = R"(["cc","0",1,"s","x")";
  for (int i = 0; i < 15; ++i) full += ",null";
  EXPECT_TRUE(info_from_json(full + "]"));
  EXPECT_FALSE(info_from_json(full + ",null]"));
}

TEST(InfoFile, WriteThenRead) {
  kav::testing::TempDir dir;
  auto info = sample();
  info.adapter = "cc";
  ASSERT_TRUE(write_info(dir.path(), info));
  EXPECT_EQ(slurp(dir.path() / "info.json"), *info_to_json(info));
  // No temporary file is left behind after a write.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json.tmp"));
  EXPECT_EQ(read_info(dir.path()), info);

  // A second write replaces the existing file.
  info.state = "dormant";
  ASSERT_TRUE(write_info(dir.path(), info));
  EXPECT_EQ(read_info(dir.path()), info);
}

TEST(InfoFile, UnreadableFilesReadAsNone) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
  };
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"not JSON", "not json"},
      {"no state", R"({"id":"cc","started":"0","pid":4242,"session_id":"cc-session"})"},
      {"repeated key", with(R"(,"id":"again")")},
      {"not UTF-8", with(R"(,"cwd":"caf)"
                         "\xE9"
                         R"(")")},
      // A key outside the table would be skipped, but the file is past its size limit.
      {"over its limit", with(R"(,"padding":")" + std::string(max_info_bytes, ' ') + "\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kav::testing::TempDir dir;
    // A nullopt content leaves no file at all.
    if (c.content) put(dir.path() / "info.json", *c.content);
    EXPECT_EQ(read_info(dir.path()), std::nullopt);
  }
  kav::testing::TempDir dir;
  // A folder that does not exist also reads as none.
  EXPECT_EQ(read_info(dir.path() / "absent"), std::nullopt);
}

TEST(InfoFile, MissingFolderFailsToWrite) {
  kav::testing::TempDir dir;
  const auto result = write_info(dir.path() / "absent", sample());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
  // The failed write does not create the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(InfoFile, InvalidTextIsReportedAsInvalidData) {
  kav::testing::TempDir dir;
  auto info = sample();
  // The cwd holds a byte that is not valid UTF-8, so the write is refused and no info.json
  // appears.
  info.cwd = "bad \xFF byte";
  const auto result = write_info(dir.path(), info);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::invalid_data);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json"));
}

TEST(InfoJson, DebugForm) {
  auto info = sample();
  info.adapter = "cc";
  // The debug form shows the pid variant as Number(...) and a present optional as Some(...).
  const auto text = schema::debug_string(info);
  EXPECT_TRUE(text.starts_with(R"(InfoJson { id: "cc", started: "0", pid: Number(4242), )"))
      << text;
  EXPECT_NE(text.find(R"(adapter: Some("cc"))"), std::string::npos) << text;
}

}  // namespace
}  // namespace kav::store
