#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kav::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A child that runs a line of the platform's shell.
ProcessSpec shell(const std::string& posix, const std::string& windows, bool pipe_stdin = false) {
  if constexpr (on_windows) return ProcessSpec{"cmd", {"/C", windows}, pipe_stdin};
  return ProcessSpec{"sh", {"-c", posix}, pipe_stdin};
}

// A child that keeps running for about 30 seconds unless killed.
ProcessSpec long_running() {
  if constexpr (on_windows) return ProcessSpec{"ping", {"-n", "30", "127.0.0.1"}, false};
  return ProcessSpec{"sleep", {"30"}, false};
}

std::string read_all(PipeReader& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"cmd", {"/C", "findstr", "/r", "."}, "cmd /C findstr /r ."},
      {"C:\\Program Files\\tool.exe", {}, "\"C:\\Program Files\\tool.exe\""},
      {"", {}, "\"\""},
      {"t", {""}, "t \"\""},
      {"t", {"a b", "tab\there"}, "t \"a b\" \"tab\there\""},
      {"t", {"say \"hi\""}, "t \"say \\\"hi\\\"\""},
      // Backslashes are doubled only before a quote, including the closing one.
      {"t", {"C:\\dir\\"}, "t C:\\dir\\"},
      {"t", {"C:\\my dir\\"}, "t \"C:\\my dir\\\\\""},
      {"t", {"a\\\"b"}, "t \"a\\\\\\\"b\""},
      {"t", {"a\\\\b c"}, "t \"a\\\\b c\""},
      {"t", {"\xc3\xa9t\xc3\xa9"}, "t \xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line(c.program, c.args), c.line) << c.line;
  }
}

TEST(Process, MissingProgramIsNotFound) {
  auto child = spawn(ProcessSpec{"kav-no-such-program-here", {}, false});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, IoErrorKind::not_found) << child.error().to_string();
}

TEST(Process, CollectsOutputAndExitCode) {
  auto child = spawn(shell("echo out; echo err >&2; exit 7", "echo out& echo err 1>&2& exit 7"));
  ASSERT_TRUE(child) << child.error().to_string();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  EXPECT_EQ(read_all(out).substr(0, 3), "out");
  EXPECT_EQ(read_all(err).substr(0, 3), "err");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  // Collected once, then kept.
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 7);
}

TEST(Process, ArgumentsArriveUnchanged) {
  if constexpr (on_windows) {
    GTEST_SKIP() << "cmd.exe does not re-parse its arguments; the quoting table covers Windows";
  }
  const std::vector<std::string> args = {"a b", "", "q\"uote", "back\\", "\xc3\xa9", "*"};
  ProcessSpec spec{"sh", {"-c", "printf '[%s]' \"$@\"", "sh"}, false};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().to_string();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out), "[a b][][q\"uote][back\\][\xc3\xa9][*]");
  ASSERT_TRUE(child->wait());
}

TEST(Process, WaitUntilHonoursTheDeadlineAndKillEndsTheChild) {
  auto child = spawn(long_running());
  ASSERT_TRUE(child) << child.error().to_string();
  const auto start = steady_clock::now();
  auto ended = child->wait_until(start + 200ms);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_FALSE(*ended);
  EXPECT_GE(steady_clock::now() - start, 200ms);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  ASSERT_TRUE(child->kill());
  const auto killed_at = steady_clock::now();
  ended = child->wait_until(killed_at + 20s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_LT(steady_clock::now() - killed_at, 10s);
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  if constexpr (!on_windows) {
    EXPECT_EQ((*status)->code, std::nullopt);  // ended by a signal
  }
  EXPECT_TRUE(child->kill()) << "killing an ended child is harmless";
}

TEST(Process, WaitUntilReturnsAsSoonAsTheChildEnds) {
  auto child = spawn(shell("exit 0", "exit 0"));
  ASSERT_TRUE(child);
  const auto start = steady_clock::now();
  auto ended = child->wait_until(start + 60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_LT(steady_clock::now() - start, 30s);
  EXPECT_EQ(child->wait()->code, 0);
}

TEST(Process, WritingToAChildThatIsGoneFailsWithoutEndingUs) {
  auto child = spawn(shell("exit 0", "exit 0", /*pipe_stdin=*/true));
  ASSERT_TRUE(child) << child.error().to_string();
  auto in = child->take_stdin();
  ASSERT_TRUE(in.is_open());
  ASSERT_TRUE(child->wait());
  // More than any pipe buffer, so the write cannot just sit in the pipe.
  auto written = in.write_all(std::string(4 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoErrorKind::broken_pipe) << written.error().to_string();
}

TEST(Process, StandardInputIsThePipeOrTheNullDevice) {
  auto fed = spawn(shell("cat", "more", /*pipe_stdin=*/true));
  ASSERT_TRUE(fed) << fed.error().to_string();
  auto in = fed->take_stdin();
  ASSERT_TRUE(in.write_all("fed"));
  in.close();
  auto out = fed->take_stdout();
  EXPECT_EQ(read_all(out).substr(0, 3), "fed");
  EXPECT_EQ(fed->wait()->code, 0);

  auto null = spawn(shell("cat", "more"));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->take_stdin().is_open());
  auto null_out = null->take_stdout();
  EXPECT_EQ(read_all(null_out), "");
  EXPECT_EQ(null->wait()->code, 0);
}

}  // namespace
}  // namespace kav::platform
