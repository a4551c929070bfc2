/*
 * Tests reading sessions.log. Each line holds one entry, either an object with ts, session_id,
 * trigger and an optional cwd, or an array in that order. A line that fails to decode is dropped
 * alone, but invalid UTF-8 anywhere in what is read empties the result. read_recent_sessions gives
 * the last n entries in file order. It reads from the end of the file, so bytes before a long
 * entry it cuts into are never checked. The helpers write raw bytes and build expected entries and
 * boot lines.
 */
#include "store/sessions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace kav::store {
namespace {

using std::filesystem::path;

// Binary mode, so CRLF endings and invalid bytes reach the reader exactly as written.
void put(const path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// cwd defaults to absent, which is what a line with no cwd or a null cwd reads as.
SessionEntry entry(std::string ts, std::string id, SessionTrigger trigger,
                   std::optional<std::string> cwd = std::nullopt) {
  return SessionEntry{std::move(ts), std::move(id), trigger, std::move(cwd)};
}

// line(3) gives {"ts":"3","session_id":"s3","trigger":"boot"} and a line feed.
std::string line(int i) {
  return R"({"ts":")" + std::to_string(i) + R"(","session_id":"s)" + std::to_string(i) +
         R"(","trigger":"boot"})" + "\n";
}

TEST(SessionTrigger, Names) {
  EXPECT_EQ(as_str(SessionTrigger::boot), "boot");
  EXPECT_EQ(as_str(SessionTrigger::clear), "clear");
  EXPECT_EQ(as_str(SessionTrigger::compact), "compact");
}

TEST(SessionsLog, MissingLogIsEmpty) {
  kav::testing::TempDir dir;
  EXPECT_TRUE(read_sessions(dir.path()).empty());
  EXPECT_TRUE(read_recent_sessions(dir.path(), 5).empty());
  EXPECT_TRUE(read_sessions(dir.path() / "absent").empty());
}

TEST(SessionsLog, KeepsTheLinesThatDecode) {
  kav::testing::TempDir dir;
  put(dir.path() / "sessions.log",
      "{\"ts\":\"1\",\"session_id\":\"a\",\"trigger\":\"boot\"}\r\n"
      "\n"
      "   \t \r\n"
      "{\"ts\":\"2\",\"session_id\":\"a\",\"trigger\":\"Clear\"}\n"            // wrong case
      "{\"ts\":\"3\",\"session_id\":\"a\",\"trigger\":\"restart\"}\n"          // unknown
      "{\"ts\":\"4\",\"session_id\":\"b\",\"trigger\":\"clear\",\"x\":[1]}\n"  // extra key
      "\xE2\x80\x83\n"                                                         // em space only
      "{\"ts\":\"5\",\"session_id\":\"b\",\"trigger\":\"compact\",\"cwd\":null}\n"
      "{\"ts\":\"6\",\"session_id\":\"c\",\"trigger\":{\"boot\":null},\"cwd\":\"C:\\\\w\"}\n"
      "{\"ts\":\"7\",\"session_id\":\"c\",\"trigger\":\"boot\"} {\"ts\":\"8\"}\n"  // two values
      "{\"ts\":\"9\",\"session_id\":\"c\",\"trigger\":\"boot\",\"ts\":\"9\"}\n"    // repeated key
      "{\"ts\":\"10\",\"trigger\":\"boot\"}\n"                                     // missing key
      "[\"11\",\"d\",\"clear\"]\n"
      "[\"12\",\"d\",\"clear\",\"/w\"]\n"
      "[\"13\",\"d\"]\n"
      "[\"14\",\"d\",\"clear\",null,5]\n"
      "{\"ts\":15,\"session_id\":\"d\",\"trigger\":\"boot\"}\n"      // ts not a string
      "{\"ts\":\"16\",\"session_id\":\"e\",\"trigger\":\"boot\"}");  // no final line feed
  // Blank lines and CRLF endings are tolerated. Trigger names are case-sensitive, and extra keys
  // are allowed. {"boot":null} reads as boot. Two values on one line, a repeated key, a missing
  // key or a numeric ts drop the line. Arrays of 3 or 4 elements read, but 2 or 5 do not. A last
  // line with no line feed is kept.
  const std::vector<SessionEntry> expected = {
      entry("1", "a", SessionTrigger::boot),    entry("4", "b", SessionTrigger::clear),
      entry("5", "b", SessionTrigger::compact), entry("6", "c", SessionTrigger::boot, "C:\\w"),
      entry("11", "d", SessionTrigger::clear),  entry("12", "d", SessionTrigger::clear, "/w"),
      entry("16", "e", SessionTrigger::boot),
  };
  EXPECT_EQ(read_sessions(dir.path()), expected);
}

TEST(SessionsLog, RecentEntries) {
  kav::testing::TempDir dir;
  std::string log;
  for (int i = 1; i <= 7; ++i) log += line(i);
  put(dir.path() / "sessions.log", log);

  // Of seven lines, the last five are ts 3 to 7, still oldest first.
  const auto recent = read_recent_sessions(dir.path(), 5);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent.front().ts, "3");
  EXPECT_EQ(recent.back().ts, "7");
  // An n equal to or above the count gives the whole log, and n = 0 gives nothing.
  EXPECT_EQ(read_recent_sessions(dir.path(), 7), read_sessions(dir.path()));
  EXPECT_EQ(read_recent_sessions(dir.path(), 100).size(), 7u);
  EXPECT_TRUE(read_recent_sessions(dir.path(), 0).empty());
}

// The ts of each entry.
std::vector<std::string> stamps(const std::vector<SessionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ts);
  return out;
}

TEST(SessionsLog, RecentEntriesAreReadFromTheEnd) {
  kav::testing::TempDir dir;
  std::string last_five;
  for (int i = 2; i <= 6; ++i) last_five += line(i);
  const std::vector<std::string> two_to_six = {"2", "3", "4", "5", "6"};
  // An entry longer than what is read of the end: cut there, it is left out whole, and what
  // comes before it is never read.
  const std::string long_entry = R"({"ts":"1","session_id":"s1","trigger":"boot","cwd":")" +
                                 std::string(2 << 20, 'x') + "\"}\n";
  // The leading byte is not valid UTF-8. The backward read stops inside the long entry and never
  // reaches that byte, so even n = 9 gives only ts 2 to 6.
  put(dir.path() / "sessions.log", "\xff\n" + long_entry + last_five);
  EXPECT_EQ(stamps(read_recent_sessions(dir.path(), 5)), two_to_six);
  EXPECT_EQ(stamps(read_recent_sessions(dir.path(), 9)), two_to_six);
  // A full read does see the bad byte, so it returns nothing.
  EXPECT_TRUE(read_sessions(dir.path()).empty()) << "the whole log is not UTF-8";

  // A last line cut inside a character is an append in progress, not a log that is not UTF-8.
  const std::string cut =
      std::string(R"({"ts":"7","session_id":"s7","trigger":"boot","cwd":"caf)") + "\xC3";
  put(dir.path() / "sessions.log", line(1) + last_five + cut);
  EXPECT_EQ(stamps(read_recent_sessions(dir.path(), 5)), two_to_six);
  // Both readers drop the cut last line and keep everything before it.
  EXPECT_EQ(stamps(read_sessions(dir.path())),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  // With a line feed, the cut character sits inside a complete line, so it counts as invalid UTF-8
  // and empties the recent read.
  put(dir.path() / "sessions.log", line(1) + last_five + cut + "\n");
  EXPECT_TRUE(read_recent_sessions(dir.path(), 5).empty()) << "with its line feed it is no append";
}

TEST(SessionsLog, ByteOrderMarkDropsTheFirstLine) {
  kav::testing::TempDir dir;
  // The byte-order mark spoils only the first line's JSON, so only ts 2 survives.
  put(dir.path() / "sessions.log", "\xEF\xBB\xBF" + line(1) + line(2));
  const auto entries = read_sessions(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ts, "2");
}

TEST(SessionsLog, InvalidUtf8AnywhereEmptiesTheLog) {
  kav::testing::TempDir dir;
  // One invalid sequence in the middle empties both reads, including the valid lines around it.
  put(dir.path() / "sessions.log", line(1) + line(2) + "\xC3(\n" + line(3));
  EXPECT_TRUE(read_sessions(dir.path()).empty());
  EXPECT_TRUE(read_recent_sessions(dir.path(), 5).empty());
}

TEST(SessionsLog, DecodingMessages) {
  // Decoding errors name the offending variant or the missing key.
  const auto unknown = session_entry_from_json(R"({"ts":"1","session_id":"a","trigger":"Boot"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `Boot`, expected one of `boot`, `clear`, `compact`");
  const auto missing = session_entry_from_json(R"({"ts":"1","trigger":"boot"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `session_id`");
}

}  // namespace
}  // namespace kav::store
