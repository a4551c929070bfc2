#include "registry/command_runner.hpp"

#include <algorithm>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/deadline.hpp"
#include "common/unicode.hpp"
#include "platform/os_text.hpp"
#include "platform/thread.hpp"
#include "registry/files.hpp"

namespace kav::registry {

namespace {

using std::chrono::steady_clock;

constexpr std::size_t unclosed_name_chars = 16;

// Once the child has ended, more of its output is waited for this long however little is left of
// the time-out (where pipes end with the child, at least this long: see drain_deadline). On POSIX
// a grandchild that left the child's group can hold the pipes open. What a drain's deadline
// bounds is OutputCapture::finish's to say.
constexpr auto exit_drain_grace = std::chrono::seconds(1);

// How long the readers are waited for once the child has ended. Where something else can hold
// the pipes open, only the grace. Where nothing can, a reader not done is only late: a busy
// machine can keep its thread waiting past the grace (under Wine, at load 40, a reader woke too
// late and its whole output was lost from a run that succeeded), so it also gets what is left of
// the time-out, and one still not done then fails the run.
steady_clock::time_point drain_deadline(steady_clock::time_point run_deadline) {
  const auto grace_ends = saturating_add(steady_clock::now(), exit_drain_grace);
  if constexpr (platform::pipes_end_with_child) return std::max(grace_ends, run_deadline);
  return grace_ends;
}

bool names_a_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The last component has a "." after its first character.
bool has_extension(const std::filesystem::path& program) {
  const std::string name = platform::path_to_text_lossy(program.filename());
  return name.find('.', 1) != std::string::npos;
}

RunError io_error(IoError error) { return RunError{RunError::Io{std::move(error)}}; }

RunError cut_short_error() {
  return io_error(
      IoError(IoErrorKind::timed_out, "the child's output was not all read before the time limit"));
}

RunError overflow_error() {
  return io_error(
      IoError(IoErrorKind::invalid_data,
              "child output exceeds " + std::to_string(platform::max_captured_bytes) + " bytes"));
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view command) {
  // Bytes that are not valid UTF-8 pass one by one, and only ASCII White_Space splits then.
  const bool valid = is_valid_utf8(command);
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  bool started = false;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t at = pos;
    char32_t cp;
    if (valid) {
      cp = next_code_point(command, pos);
    } else {
      cp = static_cast<unsigned char>(command[pos++]);
      if (cp >= 0x80) cp = U'\uFFFD';
    }
    if (cp == U'"') {
      quoted = !quoted;
      started = true;
    } else if (!quoted && is_white_space(cp)) {
      if (started) {
        args.push_back(std::move(current));
        current.clear();
        started = false;
      }
    } else {
      current.append(command.substr(at, pos - at));
      started = true;
    }
  }
  if (started) args.push_back(std::move(current));
  return args;
}

std::expected<std::string, RunError> expand_placeholders(std::string_view template_text,
                                                         const PlaceholderMap& values) {
  std::string out;
  std::string_view rest = template_text;
  for (;;) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const std::string_view tail = rest.substr(open + 1);
    const std::size_t close = tail.find('}');
    if (close == std::string_view::npos) {
      const std::size_t cut = byte_offset_of_char(tail, unclosed_name_chars).value_or(tail.size());
      return std::unexpected(RunError{RunError::UnknownPlaceholder{std::string(tail.substr(0, cut)),
                                                                   std::string(template_text)}});
    }
    const std::string_view name = tail.substr(0, close);
    const auto found = values.find(name);
    if (found == values.end()) {
      return std::unexpected(
          RunError{RunError::UnknownPlaceholder{std::string(name), std::string(template_text)}});
    }
    out.append(found->second);
    rest = tail.substr(close + 1);
  }
}

std::expected<std::vector<std::string>, RunError> expand_command(std::string_view command,
                                                                 const PlaceholderMap& values) {
  std::vector<std::string> args = split_command_line(command);
  for (auto& arg : args) {
    auto expanded = expand_placeholders(arg, values);
    if (!expanded) {
      RunError error = std::move(expanded.error());
      if (auto* unknown = std::get_if<RunError::UnknownPlaceholder>(&error.value)) {
        unknown->template_text = std::string(command);
      }
      return std::unexpected(std::move(error));
    }
    arg = std::move(*expanded);
  }
  return args;
}

std::string resolve_program(std::string_view program, const std::filesystem::path& base) {
  const std::filesystem::path program_path = platform::path_from_utf8(program);
  const std::filesystem::path direct = base / program_path;
  if (names_a_file(direct)) return platform::path_to_text_lossy(direct);
  if (!has_extension(program_path)) {
    const std::filesystem::path with_exe =
        base / platform::path_from_utf8(std::string(program) + ".exe");
    if (names_a_file(with_exe)) return platform::path_to_text_lossy(with_exe);
  }
  return std::string(program);
}

std::expected<CommandOutput, RunError> run_command(
    std::string_view command, const PlaceholderMap& values, std::chrono::nanoseconds timeout,
    std::optional<std::string> stdin_bytes, const std::optional<std::filesystem::path>& base) {
  auto args = expand_command(command, values);
  if (!args) return std::unexpected(std::move(args.error()));
  if (args->empty()) return std::unexpected(RunError{RunError::EmptyCommand{}});

  std::string joined;
  for (const auto& arg : *args) {
    if (&arg != &args->front()) joined += ' ';
    joined += arg;
  }

  platform::ProcessSpec spec;
  spec.program = base ? resolve_program(args->front(), *base) : args->front();
  spec.args.assign(std::make_move_iterator(args->begin() + 1),
                   std::make_move_iterator(args->end()));
  spec.pipe_stdin = stdin_bytes.has_value();
  auto child = platform::spawn(spec);
  if (!child) return std::unexpected(io_error(std::move(child.error())));

  if (stdin_bytes) {
    // Never waited for: a child that does not read its input must not hold up the run.
    auto writer = platform::start_detached(
        [pipe = child->take_stdin(), bytes = std::move(*stdin_bytes)]() mutable {
          (void)pipe.write_all(bytes);
        });
    if (!writer) stop_thread(std::move(writer.error().message));
  }
  return wait_with_timeout(std::move(*child), timeout, std::move(joined));
}

std::expected<CommandOutput, RunError> wait_with_timeout(platform::Child child,
                                                         std::chrono::nanoseconds timeout,
                                                         std::string command) {
  // Reads output and error while the child runs, so that it can write any amount.
  platform::OutputCapture capture(child.take_stdout(), child.take_stderr());
  const auto start = steady_clock::now();
  const auto deadline = saturating_add(start, timeout);
  for (;;) {
    // The query comes first, so a child that has ended counts as finished even past the
    // time-out.
    auto status = child.try_wait();
    if (!status) return std::unexpected(io_error(std::move(status.error())));
    if (*status) {
      // Bounded so that a grandchild holding a pipe open cannot keep the run waiting.
      auto captured = capture.finish(drain_deadline(deadline));
      if (captured.overflowed) return std::unexpected(overflow_error());
      if (captured.cut_short) return std::unexpected(cut_short_error());
      CommandOutput output;
      if (captured.out_is_utf8) output.stdout_text = std::move(captured.out);
      if (captured.err_is_utf8) output.stderr_text = std::move(captured.err);
      output.exit_code = (*status)->code;
      return output;
    }
    if (capture.overflowed()) {
      // The run fails whatever comes next: no use letting the child write on until the time-out.
      (void)child.kill();
      (void)child.wait();
      return std::unexpected(overflow_error());
    }
    if (steady_clock::now() - start >= timeout) {
      (void)child.kill();
      (void)child.wait();
      return std::unexpected(RunError{RunError::Timeout{std::move(command), timeout}});
    }
    auto waited = capture.wait_for_child(child, deadline);
    if (!waited) return std::unexpected(io_error(std::move(waited.error())));
  }
}

}  // namespace kav::registry
