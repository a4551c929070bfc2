/*
 * Covers how the live source resolves and reads a session's transcript. source_template picks the
 * path template: the digest table's source, or else the history's locate template. extractor_lines
 * cuts extractor output into lines. read_live_lines expands the template, reads the file, runs the
 * extractor on it, and returns either the extractor's lines or one error alternative for each
 * stage that failed. The fixture writes transcripts into a fresh temporary folder and builds each
 * DigestConfig inline, so every case sets only the extractor and the source.
 */
#include "daemon/live_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/extractor_commands.hpp"
#include "support/temp_dir.hpp"

namespace kav::daemon {
namespace {

using namespace std::chrono_literals;
using manifest::DigestConfig;
using manifest::History;
using registry::RunError;
using testing::echo_input;
using testing::long_running;
using testing::shell;
using testing::text_of;
using testing::write_file;

// Failure messages show only the index of the error alternative, which is enough to tell which
// stage failed.
std::string describe(const std::expected<std::vector<std::string>, LiveSourceError>& result) {
  if (result) return "ok, " + std::to_string(result->size()) + " lines";
  return "error " + std::to_string(result.error().value.index());
}

// Builds a History with only the locate template set and every other field left at its default.
History locate(std::optional<std::string> locate_template) {
  History history;
  history.locate_template = std::move(locate_template);
  return history;
}

TEST(SourceTemplate, APresentSourceWinsEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> source;
    std::optional<History> history;
    std::optional<std::string> expected;
  };
  // A source that is present, even the empty string, is returned as it is; the history's template
  // counts only when the source is nullopt; with neither, the result is nullopt.
  const std::vector<Case> cases = {
      {"s/{id}", locate("h/{id}"), "s/{id}"},
      {"", locate("h/{id}"), ""},
      {std::nullopt, locate("h/{id}"), "h/{id}"},
      {std::nullopt, locate(std::nullopt), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"s", std::nullopt, "s"},
  };
  for (const auto& c : cases) {
    DigestConfig digest;
    digest.source = c.source;
    EXPECT_EQ(source_template(digest, c.history), c.expected) << c.source.value_or("(none)");
  }
}

TEST(ExtractorLines, SplitsTrimsTheEndAndDropsEmptyLines) {
  struct Case {
    std::string output;
    std::vector<std::string> expected;
  };
  // Trailing whitespace is cut, including "\r", U+3000 and U+00A0, while leading spaces and tabs
  // stay. Lines left empty are dropped, and a last line with no newline is kept.
  const std::vector<Case> cases = {
      {"", {}},
      {"a\n   \n  b c  \n", {"a", "  b c"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n\n\r\n", {}},
      {"\tx\t\u3000\u00a0\n", {"\tx"}},
      {"x\r\r\n", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractor_lines(c.output), c.expected) << c.output;
}

// Each test gets its own TempDir, so transcripts and the marker file never carry over between
// tests.
class ReadLiveLines : public ::testing::Test {
 protected:
  // A transcript at dir/<name>, named by the path template through {session_id}.
  std::filesystem::path transcript(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    write_file(path, bytes);
    return path;
  }

  DigestConfig digest(std::string extractor, std::optional<std::string> source) const {
    DigestConfig d;
    d.extractor = std::move(extractor);
    d.source = std::move(source);
    return d;
  }

  std::string path_template() const { return text_of(dir_.path()) + "/{session_id}.jsonl"; }

  std::expected<std::vector<std::string>, LiveSourceError> read(
      const DigestConfig& d, const std::optional<History>& history = std::nullopt,
      std::chrono::nanoseconds timeout = 30s) const {
    // The fixed placeholders id=req and session_id=s1 make path_template resolve to dir/s1.jsonl.
    return read_live_lines(d, history, {{"id", "req"}, {"session_id", "s1"}}, timeout,
                           std::nullopt);
  }

  // A command that leaves a file behind, so that a test can tell whether it ran.
  std::string leaves_marker() const {
    const std::string marker = text_of(dir_.path() / "ran");
    // The marker path is quoted for each of the two shell forms, so a folder path with spaces
    // still works.
    return shell("echo x > '" + marker + "'", "echo x > \"" + marker + "\"");
  }
  bool marker_left() const { return std::filesystem::exists(dir_.path() / "ran"); }

  kav::testing::TempDir dir_;
};

TEST_F(ReadLiveLines, HandsTheTranscriptToTheExtractor) {
  // The transcript holds a CRLF ending, a blank line and trailing spaces, and the expected lines
  // show that the echoed output goes through the same trimming as extractor_lines.
  transcript("s1.jsonl", "{\"role\":\"input\"}\r\n  \n{\"role\":\"agent\"}  \n");
  auto lines = read(digest(echo_input(), path_template()));
  ASSERT_TRUE(lines) << describe(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"{\"role\":\"input\"}", "{\"role\":\"agent\"}"}));

  // The locate template serves when the digest table names no source.
  lines = read(digest(echo_input(), std::nullopt), locate(path_template()));
  ASSERT_TRUE(lines) << describe(lines);
  EXPECT_EQ(lines->size(), 2u);
}

TEST_F(ReadLiveLines, AnEmptyTranscriptIsAnEmptyInput) {
  transcript("s1.jsonl", "");
  // An empty transcript still starts the extractor on empty input; the "ran" line shows it was
  // started.
  auto lines = read(digest(shell("cat; echo ran", "more & echo ran"), path_template()));
  ASSERT_TRUE(lines) << describe(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"ran"});
}

TEST_F(ReadLiveLines, TheExtractorSeesTheExpandedPlaceholders) {
  const auto path = transcript("s1.jsonl", "");
  auto lines =
      read(digest(shell("echo {id} {session_id} {source}", "echo {id} {session_id} {source}"),
                  path_template()));
  ASSERT_TRUE(lines) << describe(lines);
  ASSERT_EQ(lines->size(), 1u);
  // {source} in the extractor command becomes the transcript path resolved from the template.
  EXPECT_EQ((*lines)[0], "req s1 " + text_of(dir_.path()) + "/s1.jsonl");
}

TEST_F(ReadLiveLines, EveryFailureHasItsOwnError) {
  transcript("s1.jsonl", "{\"role\":\"agent\"}\n");

  // With no source and no locate template, the result is NoSource.
  auto result = read(digest(leaves_marker(), std::nullopt), locate(std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LiveSourceError{LiveSourceError::NoSource{}});

  // "source" is offered to the extractor only.
  result = read(digest(leaves_marker(), text_of(dir_.path()) + "/{source}"));
  ASSERT_FALSE(result);
  const auto* expand = std::get_if<LiveSourceError::Expand>(&result.error().value);
  ASSERT_NE(expand, nullptr) << describe(result);
  const auto* unknown = std::get_if<RunError::UnknownPlaceholder>(&expand->error.value);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->name, "source");

  // A path that resolves to no file gives a Read error carrying not_found.
  result = read(digest(leaves_marker(), text_of(dir_.path()) + "/missing.jsonl"));
  ASSERT_FALSE(result);
  const auto* read_error = std::get_if<LiveSourceError::Read>(&result.error().value);
  ASSERT_NE(read_error, nullptr) << describe(result);
  EXPECT_EQ(read_error->error.kind, IoErrorKind::not_found);

  // An empty source is a path that cannot be read, even with a history to fall back on.
  result = read(digest(leaves_marker(), ""), locate(path_template()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<LiveSourceError::Read>(result.error().value));
  EXPECT_FALSE(marker_left()) << "no process may start before the transcript is read";
  ASSERT_TRUE(read(digest(leaves_marker(), path_template())));
  EXPECT_TRUE(marker_left());

  // An unknown placeholder in the extractor command fails at the run stage, apart from the Expand
  // error used for the source path.
  result = read(digest("tool {nope}", path_template()));
  ASSERT_FALSE(result);
  const auto* run = std::get_if<LiveSourceError::Run>(&result.error().value);
  ASSERT_NE(run, nullptr) << describe(result);
  EXPECT_TRUE(std::holds_alternative<RunError::UnknownPlaceholder>(run->error.value));

  // The 300ms limit makes the long-running command fail with Timeout, not hang the test.
  result = read(digest(long_running(), path_template()), std::nullopt, 300ms);
  ASSERT_FALSE(result);
  run = std::get_if<LiveSourceError::Run>(&result.error().value);
  ASSERT_NE(run, nullptr) << describe(result);
  EXPECT_TRUE(std::holds_alternative<RunError::Timeout>(run->error.value));

  // Valid lines on output do not save a failed run.
  result = read(digest(shell("cat; echo broken >&2; exit 1", "more & echo broken 1>&2 & exit 1"),
                       path_template()));
  ASSERT_FALSE(result);
  const auto* failed = std::get_if<LiveSourceError::ExtractorFailed>(&result.error().value);
  ASSERT_NE(failed, nullptr) << describe(result);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(extractor_lines(failed->stderr_text), std::vector<std::string>{"broken"});
}

TEST_F(ReadLiveLines, AFolderIsNoTranscript) {
  // A folder at the transcript's path is a Read error, not an empty transcript.
  std::filesystem::create_directory(dir_.path() / "s1.jsonl");
  auto result = read(digest(echo_input(), path_template()));
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<LiveSourceError::Read>(result.error().value))
      << describe(result);
}

}  // namespace
}  // namespace kav::daemon
