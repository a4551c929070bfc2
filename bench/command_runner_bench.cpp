// Running a child through run_command, against a bare posix_spawn and waitpid written here.
//
// Both do the same job: the child's standard input on the null device, its output and error
// read through pipes to their end, its exit status. The runner adds template splitting, the
// output's UTF-8 check, the reader threads and the wait with a deadline. Two children: /bin/true
// (target <= 1.2) and cat printing 1 MiB of mostly-ASCII text (target <= 1.1). Timed by
// alternating rounds.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "registry/command_runner.hpp"
#include "rounds.hpp"

extern char** environ;

namespace {

constexpr std::size_t printed_bytes = std::size_t{1} << 20;

// Spawns argv with its output and error on pipes, reads both to their end, and waits for it;
// returns the output, or nothing when the child could not run or failed.
bool bare_run(const std::vector<std::string>& args, std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);

  out.clear();
  std::string err;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (spawned == 0 && open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runner_run(const std::string& command, std::size_t expected_bytes) {
  auto output = kav::registry::run_command(command, {}, std::chrono::seconds(30));
  return output && output->success() && output->stdout_text.size() == expected_bytes;
}

// A file of 1 MiB of words, some of them not ASCII, for cat to print; removed at the end.
struct TextFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("kav-bench-" + std::to_string(std::random_device{}()) + ".txt");
  TextFile() {
    const char* const words[] = {"the ", "file ", "returns ", "caf\u00e9 ", "\u2192 ", "value\n"};
    std::string text;
    std::mt19937 rng(1);
    for (;;) {
      const std::string_view word = words[rng() % std::size(words)];
      if (text.size() + word.size() > printed_bytes) break;
      text += word;
    }
    text.resize(printed_bytes, ' ');
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TextFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// One comparison: `rounds` alternating runs of the same command each way.
bool compare(const char* what, const std::vector<std::string>& args, std::size_t expected_bytes,
             int rounds, double target) {
  std::string command;
  for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
  bool failed = false;
  std::string out;
  const auto [bare, ours] = kav::bench::alternating_medians(
      rounds, [&] { failed |= !bare_run(args, out) || out.size() != expected_bytes; },
      [&] { failed |= !runner_run(command, expected_bytes); });
  std::printf("%s, medians of %d alternating runs:\n", what, rounds);
  if (failed) {
    std::printf("a run failed\n");
    return false;
  }
  kav::bench::print_comparison("posix_spawn + waitpid", bare, "run_command", ours, target);
  return true;
}

}  // namespace

int main() {
  TextFile text;
  if (!compare("/bin/true", {"/bin/true"}, 0, 400, 1.2)) return 1;
  std::printf("\n");
  if (!compare("cat printing 1 MiB", {"/bin/cat", text.path.string()}, printed_bytes, 300, 1.1)) {
    return 1;
  }
  return 0;
}
