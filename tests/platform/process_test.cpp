#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "platform/os_text.hpp"
#include "support/temp_dir.hpp"

namespace kav::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A child that runs a line of the platform's shell. cmd.exe gets its words as separate
// arguments, each passed literally; a line with cmd's operators needs a batch file.
ProcessSpec shell(const std::string& posix, std::vector<std::string> windows,
                  bool pipe_stdin = false) {
  if constexpr (on_windows) {
    windows.insert(windows.begin(), "/C");
    return ProcessSpec{"cmd", std::move(windows), pipe_stdin};
  }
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

TEST(CmdCommandLine, EveryArgumentArrivesLiterallyOrIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // empty: refused
  };
  const std::vector<Case> cases = {
      {{"/C", "findstr", "/r", "."}, "cmd /C \"findstr /r .\""},
      {{"/D", "/c", "tool", "x&echo.INJECTED"}, "cmd /D /c \"tool \"x&echo.INJECTED\"\""},
      // Quoted, so that cmd's stripping of the first and last quote after /C keeps them paired.
      {{"/C", "C:\\Program Files\\t.exe", "a|b"},
       "cmd /C \"\"C:\\Program Files\\t.exe\" \"a|b\"\""},
      {{"/K", "t", "a^b", "(x)", "<in", ">out", "a,b", "a;b", "a=b", "", "tab\there"},
       "cmd /K \"t \"a^b\" \"(x)\" \"<in\" \">out\" \"a,b\" \"a;b\" \"a=b\" \"\" \"tab\there\"\""},
      {{"/C", "t", "C:\\dir\\", "C:\\a\\b", "\xc3\xa9", "-x", "@a#b$c*d+e?f_g:h"},
       "cmd /C \"t \"C:\\dir\\\\\" C:\\a\\b \xc3\xa9 -x @a#b$c*d+e?f_g:h\""},
      {{"/C"}, "cmd /C"},
      {{"/Q", "a b"}, "cmd /Q \"a b\""},
      {{"/C", "t", "a b\"&echo INJECTED&\""}, ""},
      {{"/C", "t", "%PATH%"}, ""},
      {{"/C", "t", "50%"}, ""},
      {{"/C", "t", "!x!"}, ""},
      {{"/C", "t", "a\nb"}, ""},
      {{"/C", "t", "a\rb"}, ""},
      {{"say \"hi\""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto line = cmd_command_line("cmd", c.args);
    if (c.line.empty()) {
      ASSERT_FALSE(line) << *line;
      EXPECT_EQ(line.error().kind, IoErrorKind::invalid_input);
    } else {
      ASSERT_TRUE(line) << line.error().to_string();
      EXPECT_EQ(*line, c.line);
    }
  }
}

TEST(CmdCommandLine, InterpreterByFileName) {
  struct Case {
    std::string program;
    CommandInterpreter interpreter;
  };
  const std::vector<Case> cases = {
      {"cmd", CommandInterpreter::cmd},
      {"CMD.EXE", CommandInterpreter::cmd},
      {"C:\\Windows\\System32\\cmd.exe", CommandInterpreter::cmd},
      {"C:cmd.exe", CommandInterpreter::cmd},
      {"probe.cmd", CommandInterpreter::batch},
      {"D:/x/Run.BAT", CommandInterpreter::batch},
      // Windows drops trailing dots and blanks, and reads a stream suffix as the file itself.
      {"probe.bat. .", CommandInterpreter::batch},
      {"probe.bat::$DATA", CommandInterpreter::batch},
      {"tool.exe", CommandInterpreter::none},
      {"cmd.bat.exe", CommandInterpreter::none},
      {"C:\\cmd\\tool", CommandInterpreter::none},
      {"cmdx", CommandInterpreter::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_interpreter_for(c.program), c.interpreter) << c.program;
  }
}

TEST(WindowsProgramSearch, NeverTheWorkingFolder) {
  const WindowsSearchFolders folders{
      "C:\\app", "C:\\Windows\\system32", "C:\\Windows",
      "C:\\bin;;.;relative;\"D:\\quoted dir\";\\\\server\\share\\;C:"};
  struct Case {
    std::string program;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"tool",
       {"C:\\app\\tool.exe", "C:\\Windows\\system32\\tool.exe", "C:\\Windows\\tool.exe",
        "C:\\bin\\tool.exe", "D:\\quoted dir\\tool.exe", "\\\\server\\share\\tool.exe"}},
      {"probe.cmd",
       {"C:\\app\\probe.cmd", "C:\\Windows\\system32\\probe.cmd", "C:\\Windows\\probe.cmd",
        "C:\\bin\\probe.cmd", "D:\\quoted dir\\probe.cmd", "\\\\server\\share\\probe.cmd"}},
      // A folder or drive part: the name itself, relative ones included.
      {"C:\\x\\tool.exe", {"C:\\x\\tool.exe"}},
      {".\\tool", {".\\tool.exe", ".\\tool"}},
      {"sub/tool.bat", {"sub/tool.bat"}},
      {"C:tool", {"C:tool.exe", "C:tool"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_program_candidates(c.program, folders), c.candidates) << c.program;
  }
  EXPECT_EQ(windows_program_candidates("t", WindowsSearchFolders{}), std::vector<std::string>{});
}

TEST(CappedText, UTF8CheckedPieceByPieceMatchesTheWholeText) {
  // Output arrives cut anywhere, also inside a character; the verdict must not depend on where.
  const std::string texts[] = {
      "plain ASCII",
      "caf\u00e9 \u2192 \U0001F600 end",
      "\u00e9",
      "ends cut short \xE2\x86",
      "stray \x80 continuation",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "past the range \xF4\x90\x80\x80",
      "\x80\x80\x80\x80\x80 five continuations",
      "lead then ASCII \xC3( ",
  };
  for (const std::string& text : texts) {
    const bool whole = is_valid_utf8(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      CappedText two;
      two.append(text.data(), cut);
      two.append(text.data() + cut, text.size() - cut);
      EXPECT_EQ(two.is_utf8(), whole) << text << " cut at " << cut;
    }
    CappedText bytewise;
    for (const char c : text) bytewise.append(&c, 1);
    EXPECT_EQ(bytewise.is_utf8(), whole) << text << " byte by byte";
    EXPECT_EQ(captured_output(std::move(bytewise), CappedText()).out, text);
  }
}

TEST(WindowsStart, OnlyALostStartIsMadeAgainAndOnlyAFewTimes) {
  constexpr std::uint32_t lost = windows_lost_start_error;
  constexpr std::uint32_t access_denied = 5;
  struct Case {
    std::vector<std::uint32_t> outcomes;  // of the attempts in turn
    std::size_t attempts;
    std::uint32_t error;
  };
  const std::vector<Case> cases = {
      {{0}, 1, 0},
      {{access_denied, 0}, 1, access_denied},
      {{lost, 0}, 2, 0},
      {{lost, access_denied, 0}, 2, access_denied},
      {{lost, lost, 0, 0}, 3, 0},
      {{lost, lost, lost, 0}, 3, lost},
  };
  for (const auto& c : cases) {
    std::size_t made = 0;
    const std::uint32_t error = start_retrying_lost([&] { return c.outcomes.at(made++); });
    EXPECT_EQ(made, c.attempts) << ::testing::PrintToString(c.outcomes);
    EXPECT_EQ(error, c.error) << ::testing::PrintToString(c.outcomes);
  }
}

TEST(Process, MissingProgramIsNotFound) {
  auto child = spawn(ProcessSpec{"kav-no-such-program-here", {}, false});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, IoErrorKind::not_found) << child.error().to_string();
}

TEST(Process, CollectsOutputAndExitCode) {
  kav::testing::TempDir dir;
  std::ofstream(dir.path() / "report.cmd") << "@echo out& echo err 1>&2& exit 7\r\n";
  auto child = spawn(on_windows ? ProcessSpec{*path_to_utf8(dir.path() / "report.cmd"), {}, false}
                                : shell("echo out; echo err >&2; exit 7", {}));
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
  auto child = spawn(shell("exit 0", {"exit", "0"}));
  ASSERT_TRUE(child);
  const auto start = steady_clock::now();
  auto ended = child->wait_until(start + 60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_LT(steady_clock::now() - start, 30s);
  EXPECT_EQ(child->wait()->code, 0);
}

// Once the child has ended, what it wrote is in the pipes: a drain that comes after its deadline
// (a caller kept from the processor, a paused machine) still reads all of it, rather than return
// its first chunk as the whole. Windows reads on threads of its own, which may not have run yet:
// there such output says it was cut short.
TEST(Process, ADrainPastItsDeadlineKeepsWhatTheEndedChildWrote) {
  kav::testing::TempDir dir;
  for (const std::size_t size : {60'000, 300'000, 1'000'000}) {
    SCOPED_TRACE(size);
    const auto file = dir.path() / ("out-" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    const std::string name = *path_to_utf8(file);
    auto child = spawn(shell("cat '" + name + "'", {"type", name}));
    ASSERT_TRUE(child) << child.error().to_string();
    OutputCapture capture(child->take_stdout(), child->take_stderr());
    auto ended = child->wait_until(steady_clock::now() + 20s);
    ASSERT_TRUE(ended) << ended.error().to_string();
    if (!*ended) {
      // The output pipe kept its default size: the child waits for a reader that never comes.
      ASSERT_TRUE(child->kill());
      (void)child->wait();
      GTEST_SKIP() << "the output pipe could not be widened to hold " << size << " bytes";
    }
    const auto captured = capture.finish(steady_clock::now() - 1s);
    if constexpr (!on_windows) {
      EXPECT_FALSE(captured.cut_short);
    }
    if (!captured.cut_short) {
      EXPECT_EQ(captured.out.size(), size);
    }
    ASSERT_TRUE(child->wait());
  }
}

TEST(Process, WritingToAChildThatIsGoneFailsWithoutEndingUs) {
  auto child = spawn(shell("exit 0", {"exit", "0"}, /*pipe_stdin=*/true));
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
  auto fed = spawn(shell("cat", {"more"}, /*pipe_stdin=*/true));
  ASSERT_TRUE(fed) << fed.error().to_string();
  auto in = fed->take_stdin();
  ASSERT_TRUE(in.write_all("fed"));
  in.close();
  auto out = fed->take_stdout();
  EXPECT_EQ(read_all(out).substr(0, 3), "fed");
  EXPECT_EQ(fed->wait()->code, 0);

  auto null = spawn(shell("cat", {"more"}));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->take_stdin().is_open());
  auto null_out = null->take_stdout();
  EXPECT_EQ(read_all(null_out), "");
  EXPECT_EQ(null->wait()->code, 0);
}

// Changes the working folder for one test.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(old_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path old_;
};

TEST(Process, AProgramPlantedInTheWorkingFolderDoesNotRun) {
  kav::testing::TempDir dir;
  if constexpr (on_windows) {
    const char* comspec = std::getenv("ComSpec");
    ASSERT_NE(comspec, nullptr);
    std::filesystem::copy_file(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(comspec))),
        dir.path() / "kav-planted.exe");
  } else {
    std::ofstream(dir.path() / "kav-planted") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(dir.path() / "kav-planted", std::filesystem::perms::owner_all);
  }
  WorkingFolder in(dir.path());
  auto child = spawn(ProcessSpec{"kav-planted", {"/C", "exit 0"}, false});
  if (child) (void)child->wait();
  ASSERT_FALSE(child) << "the planted program was started";
  EXPECT_EQ(child.error().kind, IoErrorKind::not_found) << child.error().to_string();
}

// Writes a line for a process of the child's tree to echo, and reads until it has: the tree is
// running then. Ending a process that Wine is still starting can leave its Unix process blocked
// for good, out of its server's sight, holding whatever output it inherited (the test's own).
bool echoed(PipeWriter& in, PipeReader& out) {
  if (!in.write_all("ready\n")) return false;
  std::string seen;
  char buf[256];
  while (seen.find("ready") == std::string::npos) {
    const auto n = out.read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    seen.append(buf, *n);
  }
  return true;
}

// A child whose tree has echoed a line: running, with its input held open.
struct EchoingTree {
  Child child;
  PipeWriter in;
  PipeReader out;
};

// Starts `spec` and waits until its tree echoes. Under Wine a process that the child starts can
// die in Wine's own start-up ("failed to map the shared user data"), before any of its code ran,
// as the process layer's own starts can: the tree is then started again, as often as the process
// layer starts again. Elsewhere once.
std::optional<EchoingTree> start_echoing(const ProcessSpec& spec) {
  const int attempts = on_windows ? max_start_attempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto child = spawn(spec);
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return std::nullopt;
    }
    EchoingTree tree{std::move(*child), {}, {}};
    tree.in = tree.child.take_stdin();
    tree.out = tree.child.take_stdout();
    if (echoed(tree.in, tree.out)) return tree;
    (void)tree.child.kill();
    (void)tree.child.wait();
  }
  ADD_FAILURE() << "the child's tree never echoed its input";
  return std::nullopt;
}

TEST(Process, KillEndsWhatTheChildStarted) {
  // The grandchild holds the pipes and, its input held open, ends only when it is ended: the
  // output ends only once it has gone.
  auto tree = start_echoing(shell("cat; exit 0", {"cmd", "/C", "more"}, /*pipe_stdin=*/true));
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->child.kill());
  ASSERT_TRUE(tree->child.wait());
  OutputCapture capture(std::move(tree->out), tree->child.take_stderr());
  const auto start = steady_clock::now();
  (void)capture.finish(start + 30s);
  EXPECT_LT(steady_clock::now() - start, 15s) << "a grandchild still holds the pipes";
}

TEST(Process, WhatTheChildLeftRunningEndsWithIt) {
  // The child ends at once; the background process holds the pipes and, its input held open,
  // ends only when it is ended: the output ends only once it has gone.
  const std::vector<std::pair<const char*, std::function<void(Child&)>>> ways = {
      {"wait", [](Child& child) { ASSERT_TRUE(child.wait()); }},
      {"try_wait",
       [](Child& child) {
         ASSERT_TRUE(child.wait_until(steady_clock::now() + 60s));
         auto status = child.try_wait();
         ASSERT_TRUE(status && *status);
       }},
  };
  for (const auto& [name, collect] : ways) {
    SCOPED_TRACE(name);
    // The shell reads no input in the background unless it is handed on explicitly.
    auto tree = start_echoing(shell("exec 3<&0; cat <&3 &", {"start", "/B", "cmd", "/C", "more"},
                                    /*pipe_stdin=*/true));
    ASSERT_TRUE(tree);
    collect(tree->child);
    OutputCapture capture(std::move(tree->out), tree->child.take_stderr());
    const auto start = steady_clock::now();
    (void)capture.finish(start + 30s);
    EXPECT_LT(steady_clock::now() - start, 15s) << "a process the child left still holds the pipes";
  }
}

}  // namespace
}  // namespace kav::platform
