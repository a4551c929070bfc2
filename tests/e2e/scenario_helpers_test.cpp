/*
 * Checks the scenario helpers on their own. Endpoint names must number up within a process, and
 * retry_until_ok must give the first success or, once its limit passes, the last error.
 * recv_within must take a value that is already waiting and otherwise wait out its limit, and the
 * mock manifest must have its exact lines and parse back to the same extractor and source. The
 * timing checks pair lower bounds that a slow machine cannot break with wide upper bounds.
 */
#include "e2e/scenario_helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>

#include "common/channel.hpp"
#include "manifest/manifest.hpp"
#include "platform/host.hpp"

namespace kav::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ScenarioHelpersTest, EndpointNamesCountUpPerProcess) {
  const std::string prefix =
      "kav-daemon-digest-tag-" + std::to_string(platform::current_process_id()) + "-";
  const std::string first = digest_endpoint_name("tag");
  const std::string second = digest_endpoint_name("tag");
  ASSERT_TRUE(first.starts_with(prefix) && first.ends_with(".sock")) << first;
  ASSERT_TRUE(second.starts_with(prefix) && second.ends_with(".sock")) << second;
  const auto number = [&](const std::string& name) {
    // Cuts out the counter between the prefix and the five characters of ".sock": "...-12.sock"
    // gives 12.
    return std::stoul(name.substr(prefix.size(), name.size() - prefix.size() - 5));
  };
  // Other code in the process may already have taken numbers, so only the step between two calls
  // in a row is checked, not a starting value.
  EXPECT_EQ(number(second), number(first) + 1);
}

TEST(ScenarioHelpersTest, RetryGivesTheFirstSuccess) {
  const auto start = Clock::now();
  int calls = 0;
  const auto result = retry_until_ok(3s, [&]() -> std::expected<int, int> {
    ++calls;
    // Fails for the first 100 ms, so with 20 ms pauses there are at least two calls; both branches
    // return the call count, so the result shows which call produced it.
    if (Clock::now() - start < 100ms) return std::unexpected(calls);
    return calls;
  });
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(result);
  // Holds only if the loop returns on the first success without calling the operation again.
  EXPECT_EQ(*result, calls) << "the success is returned at once";
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 1s);
  EXPECT_GE(calls, 2);
}

TEST(ScenarioHelpersTest, RetryGivesTheLastErrorAfterTheLimit) {
  const auto start = Clock::now();
  int calls = 0;
  const auto result =
      retry_until_ok(300ms, [&]() -> std::expected<int, int> { return std::unexpected(++calls); });
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), calls);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);
  // One call every 20 ms or so; a busy machine stretches the pauses, never shortens them.
  EXPECT_GE(calls, 2);
  // Each pause lasts at least 20 ms, so 300 ms holds at most 15 pauses and so at most 16 calls,
  // the first call included.
  EXPECT_LE(calls, 300 / 20 + 1);

  int once = 0;
  const auto zero =
      retry_until_ok(0ms, [&]() -> std::expected<int, int> { return std::unexpected(++once); });
  // With a zero limit, the elapsed time meets the limit right after the first call, so the loop
  // returns without a pause.
  EXPECT_EQ(once, 1) << "the operation is always called once";
  EXPECT_EQ(zero, std::unexpected(1));
}

TEST(ScenarioHelpersTest, RecvWithinTakesAWaitingValueOrGivesNone) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(7));
  // try_receive runs before the time check, so a value already in the channel is returned even
  // with a limit of zero.
  EXPECT_EQ(recv_within(rx, 0ms), 7);

  auto start = Clock::now();
  // The only value has been taken, so the call waits out the whole limit before giving none.
  EXPECT_EQ(recv_within(rx, 100ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 100ms);

  // A closed channel is waited on like an empty one.
  { const auto gone = std::move(tx); }
  // The clock restarts so that only the wait on the closed channel is measured; the block above
  // dropped the last sender by moving it into a local that went out of scope.
  start = Clock::now();
  EXPECT_EQ(recv_within(rx, 50ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(ScenarioHelpersTest, MockManifestIsNineLinesAndReadsBack) {
  struct Case {
    std::string source;
    std::string source_line;
  };
  // The first path has backslashes but no quote, so it is written as a literal string unchanged;
  // the second holds a quote and becomes a basic string with doubled backslashes.
  const Case cases[] = {
      {"C:\\Users\\me\\AppData\\Local\\Temp\\kav-e2e-1\\cc-session.jsonl",
       "source = 'C:\\Users\\me\\AppData\\Local\\Temp\\kav-e2e-1\\cc-session.jsonl'\n"},
      // A single quote cannot stand in a literal string.
      {"C:\\Users\\O'Brien\\cc.jsonl", "source = \"C:\\\\Users\\\\O'Brien\\\\cc.jsonl\"\n"},
  };
  for (const auto& c : cases) {
    // The extractor holds double quotes, which a literal string keeps without escaping.
    const std::string text = mock_manifest_text("mock-cc-cc", "cmd /C findstr /r \".\"", c.source);
    EXPECT_EQ(text,
              "[adapter]\n"
              "name = \"mock-cc-cc\"\n"
              "kind = \"harness\"\n"
              "version = \"1\"\n"
              "min_kav_core_version = \"0\"\n"
              "\n"
              "[digest]\n"
              "extractor = 'cmd /C findstr /r \".\"'\n" +
                  c.source_line);
    // Parsing the text back shows that each written form decodes to the original path.
    const auto parsed = manifest::parse_manifest(text);
    ASSERT_TRUE(parsed) << c.source;
    ASSERT_TRUE(parsed->digest);
    EXPECT_EQ(parsed->digest->extractor, "cmd /C findstr /r \".\"");
    EXPECT_EQ(parsed->digest->source, c.source);
  }
}

}  // namespace
}  // namespace kav::e2e
