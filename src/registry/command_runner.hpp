#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "platform/process.hpp"

// Command templates from manifests, run as child processes: split into arguments, placeholders
// filled per argument, output captured, a time-out enforced.
namespace kav::registry {

// Placeholder name to value; names match exactly.
using PlaceholderMap = std::map<std::string, std::string, std::less<>>;

struct CommandOutput {
  // `stdout` and `stderr` are macros in <cstdio> on some platforms, hence the suffix. Each is
  // empty when the child's bytes were not valid UTF-8.
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none when a signal ended the child

  bool success() const { return exit_code == 0; }
  bool operator==(const CommandOutput&) const = default;
};

struct RunError {
  // A name missing from the map, or a "{" that no "}" closes (then `name` is the text after
  // the brace, cut to 16 characters).
  struct UnknownPlaceholder {
    std::string name;
    std::string template_text;  // the whole template (the whole command for expand_command)
    bool operator==(const UnknownPlaceholder&) const = default;
  };
  struct EmptyCommand {
    bool operator==(const EmptyCommand&) const = default;
  };
  // Starting the child, or asking whether it has exited, failed; or its output passed the
  // capture limit, or could not all be read in time.
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct Timeout {
    std::string command;  // the expanded arguments joined by single spaces
    std::chrono::nanoseconds timeout;
    bool operator==(const Timeout&) const = default;
  };

  std::variant<UnknownPlaceholder, EmptyCommand, Io, Timeout> value;
  bool operator==(const RunError&) const = default;
};

// Splits on White_Space outside double quotes. Quotes are dropped and group; there is no escape
// character, and "" gives an empty argument.
std::vector<std::string> split_command_line(std::string_view command);

// Replaces each {name} with its value. Values are inserted verbatim and never scanned again.
std::expected<std::string, RunError> expand_placeholders(std::string_view template_text,
                                                         const PlaceholderMap& values);

// Splits first, then expands each argument, so a value never changes the argument boundaries.
std::expected<std::vector<std::string>, RunError> expand_command(std::string_view command,
                                                                 const PlaceholderMap& values);

// The program inside `base` when it is a file there (also with ".exe" added when the program
// has no extension), else the program text unchanged for the platform's own search.
std::string resolve_program(std::string_view program, const std::filesystem::path& base);

// Runs the command and waits for it at most `timeout`. Standard input is a pipe fed with
// `stdin_bytes` (then closed) when given, the null device otherwise. `base` only serves to find
// the program; the working folder and environment are the caller's. Where cmd.exe reads the
// command line (cmd itself, a .bat or .cmd file), every argument reaches it as literal text, its
// operators included; one that cannot (a double quote, "%", "!", a line break) gives Io with
// invalid_input before anything starts.
std::expected<CommandOutput, RunError> run_command(
    std::string_view command, const PlaceholderMap& values, std::chrono::nanoseconds timeout,
    std::optional<std::string> stdin_bytes = std::nullopt,
    const std::optional<std::filesystem::path>& base = std::nullopt);

// Collects the child's output and waits for it to end, then at most a second more for pipes
// that something it started still holds. On time-out the child is killed with everything it
// started and `Timeout` carries `command`; so it is, at once, when a stream passes
// platform::max_captured_bytes, which gives Io with invalid_data.
std::expected<CommandOutput, RunError> wait_with_timeout(platform::Child child,
                                                         std::chrono::nanoseconds timeout,
                                                         std::string command);

}  // namespace kav::registry
