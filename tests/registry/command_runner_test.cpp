#include "registry/command_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kav::registry {
namespace {

using namespace std::chrono_literals;
using kav::testing::TempDir;
using std::chrono::steady_clock;

// A command template that runs a line of the platform's shell. The POSIX line is quoted for the
// template, so it cannot hold a double quote itself.
std::string shell(const std::string& posix, const std::string& windows) {
  if constexpr (platform::on_windows) return "cmd /C " + windows;
  return "sh -c \"" + posix + "\"";
}

// Copies standard input to standard output, ending at the end of input.
std::string echo_input() { return shell("cat", "more"); }

// Keeps running for about 30 seconds unless killed.
std::string long_running() { return platform::on_windows ? "ping -n 30 127.0.0.1" : "sleep 30"; }

std::string text_of(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Line ends as the platform's tools write them reduced to "\n", and no trailing blanks or line
// end (cmd's echo keeps the blank before a redirection).
std::string normalised(std::string text) {
  std::erase(text, '\r');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string describe(const RunError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RunError::UnknownPlaceholder>) {
          return "UnknownPlaceholder{" + e.name + ", " + e.template_text + "}";
        } else if constexpr (std::is_same_v<E, RunError::EmptyCommand>) {
          return "EmptyCommand";
        } else if constexpr (std::is_same_v<E, RunError::Io>) {
          return "Io{" + e.error.to_string() + "}";
        } else {
          return "Timeout{" + e.command + "}";
        }
      },
      error.value);
}

template <typename T>
std::string describe(const std::expected<T, RunError>& result) {
  return result ? "ok" : describe(result.error());
}

RunError unknown(std::string name, std::string template_text) {
  return RunError{RunError::UnknownPlaceholder{std::move(name), std::move(template_text)}};
}

TEST(SplitCommandLine, Table) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"cmd /C findstr /r \".\"", {"cmd", "/C", "findstr", "/r", "."}},
      {"", {}},
      {"   \t\n ", {}},
      {"\"\"", {""}},
      {"x \"\" y", {"x", "", "y"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"a\"\"b\"", {"ab"}},
      {"\"unclosed  quote", {"unclosed  quote"}},
      {"back\\slash \\\"x", {"back\\slash", "\\x"}},
      // White_Space beyond ASCII: no-break space and ideographic space.
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       {"a", "b", "c"}},
      {"\xc3\xa9t\xc3\xa9 \"\xc3\xbc \xc3\xb6\"", {"\xc3\xa9t\xc3\xa9", "\xc3\xbc \xc3\xb6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.command), c.args) << "[" << c.command << "]";
  }
}

TEST(ExpandPlaceholders, Table) {
  const PlaceholderMap values = {{"id", "7"}, {"{id", "X"}, {"path", "{id} with blanks"}};
  struct Case {
    std::string template_text;
    std::expected<std::string, RunError> result;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"{id}-{id}", "7-7"},
      {"a}b", "a}b"},
      {"{{id}}", "X}"},
      // Values are inserted verbatim and not scanned again.
      {"<{path}>", "<{id} with blanks>"},
      {"{}", std::unexpected(unknown("", "{}"))},
      {"{ID}", std::unexpected(unknown("ID", "{ID}"))},
      {"{ id}", std::unexpected(unknown(" id", "{ id}"))},
      {"a{source", std::unexpected(unknown("source", "a{source"))},
      {"a{", std::unexpected(unknown("", "a{"))},
      {"{0123456789abcdefXYZ",
       std::unexpected(unknown("0123456789abcdef", "{0123456789abcdefXYZ"))},
      // Sixteen characters, not bytes.
      {"{\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       std::unexpected(unknown("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                               "{\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                               "\xc3\xa9"))},
      // The first faulty placeholder from the left.
      {"{a}{b", std::unexpected(unknown("a", "{a}{b"))},
  };
  for (const auto& c : cases) {
    auto result = expand_placeholders(c.template_text, values);
    EXPECT_EQ(result, c.result) << c.template_text << " gave " << describe(result);
  }
  EXPECT_EQ(expand_placeholders("{}", {{"", "empty"}}), "empty");
}

TEST(ExpandCommand, SplitsBeforeExpanding) {
  const PlaceholderMap values = {{"source", "my \"file\" {id}"}, {"id", "7"}};
  auto args = expand_command("tool --in {source} \"{id} {id}\"", values);
  ASSERT_TRUE(args) << describe(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"tool", "--in", "my \"file\" {id}", "7 7"}));

  // Errors carry the whole command, not the argument.
  EXPECT_EQ(expand_command("tool x{missing}", values).error(),
            unknown("missing", "tool x{missing}"));
  EXPECT_EQ(expand_command("tool {source", values).error(), unknown("source", "tool {source"));
  // A placeholder cannot span a blank outside quotes: "{a" is an unclosed brace.
  EXPECT_EQ(expand_command("tool {a b}", values).error(), unknown("a", "tool {a b}"));
}

TEST(ResolveProgram, LooksInTheBaseFolderFirst) {
  TempDir dir;
  write_file(dir.path() / "tool.exe", "");
  write_file(dir.path() / "plain", "");
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_directory(dir.path() / "folder2.exe");
  const std::string base = text_of(dir.path());
  const auto in_base = [&](const char* name) { return text_of(dir.path() / name); };

  EXPECT_EQ(resolve_program("tool", dir.path()), in_base("tool.exe"));
  EXPECT_EQ(resolve_program("tool.exe", dir.path()), in_base("tool.exe"));
  EXPECT_EQ(resolve_program("plain", dir.path()), in_base("plain"));
  // Has an extension, so no ".exe" is tried.
  EXPECT_EQ(resolve_program("tool.sh", dir.path()), "tool.sh");
  EXPECT_EQ(resolve_program("cmd", dir.path()), "cmd");
  // Folders do not count.
  EXPECT_EQ(resolve_program("folder", dir.path()), "folder");
  EXPECT_EQ(resolve_program("folder2", dir.path()), "folder2");
  // An absolute program stands for itself.
  TempDir other;
  EXPECT_EQ(resolve_program(in_base("plain"), other.path()), in_base("plain"));
}

class RunCommand : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(RunCommand, NothingStartsForABadTemplate) {
  EXPECT_EQ(run_command("   ", {}, 10s).error(), RunError{RunError::EmptyCommand{}});
  EXPECT_EQ(run_command("sh {missing}", {}, 10s).error(), unknown("missing", "sh {missing}"));
  // Two quotes are one empty argument: an empty program, which cannot start.
  auto empty_program = run_command("\"\"", {}, 10s);
  ASSERT_FALSE(empty_program);
  EXPECT_TRUE(std::holds_alternative<RunError::Io>(empty_program.error().value))
      << describe(empty_program);

  auto missing = run_command("kav-no-such-program-here", {}, 10s);
  ASSERT_FALSE(missing);
  const auto* io = std::get_if<RunError::Io>(&missing.error().value);
  ASSERT_NE(io, nullptr) << describe(missing);
  EXPECT_EQ(io->error.kind, IoErrorKind::not_found) << io->error.to_string();
}

TEST_F(RunCommand, CapturesBothStreamsAndTheExitCode) {
  // cmd.exe gets every argument literally, so its operators live in a batch file.
  write_file(dir_.path() / "report.cmd", "@echo %~1& echo err 1>&2& exit 3\r\n");
  auto output = run_command(
      platform::on_windows ? "report.cmd {word}" : shell("echo {word}; echo err >&2; exit 3", ""),
      {{"word", "out"}}, 30s, std::nullopt, dir_.path());
  ASSERT_TRUE(output) << describe(output);
  EXPECT_EQ(normalised(output->stdout_text), "out");
  EXPECT_EQ(normalised(output->stderr_text), "err");
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_FALSE(output->success());
  EXPECT_TRUE((CommandOutput{"", "", 0}).success());
  EXPECT_FALSE((CommandOutput{"", "", std::nullopt}).success());
}

TEST_F(RunCommand, OutputThatIsNotUtf8IsEmpty) {
  const auto bad = dir_.path() / "bad.bin";
  const auto good = dir_.path() / "good.txt";
  write_file(bad, "ok\xff\xfe\n");
  write_file(good, "\xc3\xa9t\xc3\xa9\n");
  const std::string cat = platform::on_windows ? "cmd /C type " : "cat ";

  auto output = run_command(cat + "\"{file}\"", {{"file", text_of(bad)}}, 30s);
  ASSERT_TRUE(output) << describe(output);
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->stdout_text, "");

  output = run_command(cat + "\"{file}\"", {{"file", text_of(good)}}, 30s);
  ASSERT_TRUE(output) << describe(output);
  EXPECT_EQ(normalised(output->stdout_text), "\xc3\xa9t\xc3\xa9");
}

TEST_F(RunCommand, DrainsOutputWhileTheChildWrites) {
  // Far more than a pipe holds: the child finishes only if its output is read as it goes.
  std::string content;
  for (int i = 0; content.size() < (2 << 20); ++i) content += "row " + std::to_string(i) + "\n";
  const auto file = dir_.path() / "big.txt";
  write_file(file, content);
  const std::string cat = platform::on_windows ? "cmd /C type " : "cat ";
  auto output = run_command(cat + "\"{file}\"", {{"file", text_of(file)}}, 60s);
  ASSERT_TRUE(output) << describe(output);
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->stdout_text.size(), content.size());
  EXPECT_TRUE(output->stdout_text == content);
}

TEST_F(RunCommand, OutputBeyondTheCaptureLimitIsAnError) {
  if constexpr (platform::on_windows) {
    GTEST_SKIP() << "cmd.exe has no plain producer of 64 MiB, and Wine's pipes take over 10 s to "
                    "carry it";
  }
  const auto limit = std::to_string(platform::max_captured_bytes);
  // The time-outs only bound a run that hangs: carrying 64 MiB under ThreadSanitizer on a loaded
  // machine took 55 to over 60 s.
  constexpr auto time_out = 300s;
  auto at_limit = run_command(shell("head -c " + limit + " /dev/zero", ""), {}, time_out);
  ASSERT_TRUE(at_limit) << describe(at_limit);
  EXPECT_EQ(at_limit->stdout_text.size(), platform::max_captured_bytes);

  // One byte more fails; a child that would write forever is ended as it passes the limit, long
  // before its time-out.
  for (const std::string& command :
       {shell("head -c " + limit + " /dev/zero; echo x", ""), std::string("yes")}) {
    const auto start = steady_clock::now();
    auto over = run_command(command, {}, time_out);
    ASSERT_FALSE(over) << command;
    const auto* io = std::get_if<RunError::Io>(&over.error().value);
    ASSERT_NE(io, nullptr) << command << ": " << describe(over);
    EXPECT_EQ(io->error.kind, IoErrorKind::invalid_data) << command;
    EXPECT_LT(steady_clock::now() - start, time_out - 50s) << command;
  }
}

TEST_F(RunCommand, FeedsStandardInputAndClosesIt) {
  // Larger than a pipe buffer both ways, so the input is written while the output is drained.
  // The Windows stand-in for cat pages its output every screenful and gets a few lines only.
  const std::size_t size = platform::on_windows ? 100 : (1 << 20);
  std::string input;
  for (int i = 0; input.size() < size; ++i) input += "line " + std::to_string(i) + "\n";
  input += "no final line end";
  auto output = run_command(echo_input(), {}, 60s, input);
  ASSERT_TRUE(output) << describe(output);
  EXPECT_TRUE(output->success());
  EXPECT_EQ(normalised(output->stdout_text), input);

  // An empty input is still a pipe, closed at once.
  output = run_command(echo_input(), {}, 30s, std::string());
  ASSERT_TRUE(output) << describe(output);
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->stdout_text, "");
}

TEST_F(RunCommand, WithoutInputTheChildReadsTheNullDevice) {
  const auto start = steady_clock::now();
  auto output = run_command(echo_input(), {}, 30s);
  ASSERT_TRUE(output) << describe(output);
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->stdout_text, "");
  EXPECT_LT(steady_clock::now() - start, 20s);
}

TEST_F(RunCommand, AChildThatDoesNotReadItsInputIsNoProblem) {
  auto output = run_command(shell("exit 0", "exit 0"), {}, 30s, std::string(4 << 20, 'x'));
  ASSERT_TRUE(output) << describe(output);
  EXPECT_TRUE(output->success());
}

TEST_F(RunCommand, TimeOutKillsTheChild) {
  const auto command = platform::on_windows ? "ping -n {n} 127.0.0.1" : "sleep {n}";
  const auto start = steady_clock::now();
  auto result = run_command(command, {{"n", "30"}}, 1s);
  const auto elapsed = steady_clock::now() - start;
  ASSERT_FALSE(result);
  const RunError::Timeout expected{platform::on_windows ? "ping -n 30 127.0.0.1" : "sleep 30", 1s};
  EXPECT_EQ(result.error(), RunError{expected}) << describe(result);
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 15s);

  // A zero time-out kills a child still running at the first look.
  result = run_command(long_running(), {}, 0s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<RunError::Timeout>(result.error().value)) << describe(result);
}

TEST_F(RunCommand, WhatTheChildLeftRunningEndsWithTheRun) {
  if constexpr (platform::on_windows) {
    GTEST_SKIP() << "under Wine a run takes about as long as the second of grace by itself, so "
                    "time cannot tell; the platform's tests check that the job ends";
  }
  // Each background process holds the pipes until it is ended: had any been left running, its
  // run would have waited the second of grace for them.
  constexpr int runs = 10;
  const auto start = steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    auto output = run_command(shell("sleep 30 & echo early", ""), {}, 30s);
    ASSERT_TRUE(output) << describe(output);
    EXPECT_EQ(output->stdout_text, "early\n");
  }
  EXPECT_LT(steady_clock::now() - start, runs * 1s);
}

TEST_F(RunCommand, AGrandchildHoldingThePipesDoesNotHoldTheRun) {
  if constexpr (platform::on_windows) {
    GTEST_SKIP() << "Windows has no way out of the job, which ends with the child";
  }
  // In a session of its own, so out of reach, it holds the error pipe. However much of the
  // time-out is left, only the grace after the child's end is waited. The substitution ends once
  // the grandchild has left the group and closed its output.
  const auto command = shell("x=$(setsid -f sh -c 'echo early; exec sleep 6 >&-'); echo $x", "");
  for (const auto timeout : {1s, 30s}) {
    const auto start = steady_clock::now();
    auto output = run_command(command, {}, timeout);
    ASSERT_TRUE(output) << describe(output);
    EXPECT_EQ(output->stdout_text, "early\n");
    EXPECT_TRUE(output->success());
    EXPECT_LT(steady_clock::now() - start, 4s) << "time-out " << timeout.count() << " s";
  }
}

TEST_F(RunCommand, ValuesReachCmdLiterallyOrNothingStarts) {
  if constexpr (!platform::on_windows) {
    GTEST_SKIP() << "no command line is parsed again on POSIX; the cmd.exe rules are tested "
                    "as a table";
  }
  write_file(dir_.path() / "probe.cmd", "@echo off\r\necho [%1]\r\n");
  struct Case {
    std::string command;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"probe.cmd {v}", "[\"x&echo.INJECTED\"]"},
      {"cmd /C echo {v}", "\"x&echo.INJECTED\""},
      {"cmd /C \"" + text_of(dir_.path() / "probe.cmd") + "\" {v}", "[\"x&echo.INJECTED\"]"},
  };
  for (const auto& c : cases) {
    auto output =
        run_command(c.command, {{"v", "x&echo.INJECTED"}}, 30s, std::nullopt, dir_.path());
    ASSERT_TRUE(output) << c.command << ": " << describe(output);
    EXPECT_EQ(normalised(output->stdout_text), c.output) << c.command;
  }
  for (const std::string value : {"a b\"&echo INJECTED&\"", "%PATH%", "!x!", "a\necho INJECTED"}) {
    auto refused = run_command("probe.cmd {v}", {{"v", value}}, 30s, std::nullopt, dir_.path());
    ASSERT_FALSE(refused) << value;
    const auto* io = std::get_if<RunError::Io>(&refused.error().value);
    ASSERT_NE(io, nullptr) << describe(refused);
    EXPECT_EQ(io->error.kind, IoErrorKind::invalid_input) << io->error.to_string();
  }
}

TEST_F(RunCommand, FindsTheProgramInTheBaseFolder) {
  if constexpr (platform::on_windows) {
    // The command interpreter under another name, found by the ".exe" rule.
    const char* comspec = std::getenv("ComSpec");
    ASSERT_NE(comspec, nullptr);
    std::filesystem::copy_file(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(comspec))),
        dir_.path() / "tool.exe");
  } else {
    write_file(dir_.path() / "tool", "#!/bin/sh\necho from tool \"$@\"\n");
    std::filesystem::permissions(dir_.path() / "tool", std::filesystem::perms::owner_all);
  }
  const std::string command = platform::on_windows ? "tool /C echo from tool {arg}" : "tool {arg}";
  auto output = run_command(command, {{"arg", "x"}}, 30s, std::nullopt, dir_.path());
  ASSERT_TRUE(output) << describe(output);
  EXPECT_EQ(normalised(output->stdout_text), "from tool x");

  // Without the base folder the name is searched the usual way, and is not there.
  auto missing = run_command(command, {{"arg", "x"}}, 30s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<RunError::Io>(missing.error().value));
}

TEST_F(RunCommand, RunsInParallel) {
  // Each run must see only its own pipes: an input pipe leaked into another run's child would
  // keep its reader from ever seeing the end of input.
  std::vector<std::future<std::expected<CommandOutput, RunError>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      return run_command(echo_input(), {}, 60s, "run " + std::to_string(i));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto output = runs[i].get();
    ASSERT_TRUE(output) << describe(output);
    EXPECT_EQ(normalised(output->stdout_text), "run " + std::to_string(i));
  }
}

}  // namespace
}  // namespace kav::registry
