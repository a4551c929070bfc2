#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "platform/handle.hpp"

// Child processes: start a program with its standard streams on pipes, wait for it with a
// deadline, kill it. Programs, arguments and messages are UTF-8 text.
namespace kav::platform {

// The reading end of a child's output pipe. Closed when dropped.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(OwnedHandle handle) : handle_(std::move(handle)) {}

  bool is_open() const { return handle_.is_valid(); }
  NativeHandle native_handle() const { return handle_.get(); }
  // Blocks until some bytes arrive; 0 means the writing ends are all closed.
  std::expected<std::size_t, IoError> read(char* data, std::size_t size);
  void close() { handle_.reset(); }

 private:
  OwnedHandle handle_;
};

// The writing end of a child's input pipe. Closed when dropped, which the child reads as the
// end of its input.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(OwnedHandle handle) : handle_(std::move(handle)) {}

  bool is_open() const { return handle_.is_valid(); }
  // Writes every byte. A reader that has gone gives broken_pipe, never a signal.
  std::expected<void, IoError> write_all(std::string_view bytes);
  void close() { handle_.reset(); }

 private:
  OwnedHandle handle_;
};

struct ProcessSpec {
  // A path, or a bare name searched for: in PATH on POSIX; on Windows in the folders of
  // windows_program_candidates, never in the working folder.
  std::string program;
  std::vector<std::string> args;  // after the program, each passed unchanged
  // Standard input is a pipe when set, the null device otherwise.
  bool pipe_stdin = false;
};

struct ExitStatus {
  std::optional<std::int32_t> code;  // none when a signal ended the child
  bool operator==(const ExitStatus&) const = default;
};

// A started child, with whatever it starts in turn: its own process group on POSIX, a job object
// on Windows. Once the child is found ended (try_wait, wait), what it left running there is ended
// too, so that nothing it started outlives it or holds its pipes. Dropping it releases the handle
// without waiting; on POSIX the processes go on, on Windows the job closes and ends those still
// running. A process that left the group (setsid) is out of reach on POSIX.
class Child {
 public:
  Child() = default;
  // What spawn has started. POSIX: the process id, and a pidfd to wait on where the kernel gives
  // one (none otherwise, and no job). Windows: the process handle and the job holding the tree.
  Child(std::int64_t id, OwnedHandle process, OwnedHandle job, PipeWriter in, PipeReader out,
        PipeReader err)
      : id_(id),
        process_(std::move(process)),
        job_(std::move(job)),
        stdin_(std::move(in)),
        stdout_(std::move(out)),
        stderr_(std::move(err)) {}
  // A child moved from is no child: its id and collected status go with it.
  Child(Child&& other) noexcept
      : id_(std::exchange(other.id_, 0)),
        process_(std::move(other.process_)),
        job_(std::move(other.job_)),
        status_(std::exchange(other.status_, std::nullopt)),
        stdin_(std::move(other.stdin_)),
        stdout_(std::move(other.stdout_)),
        stderr_(std::move(other.stderr_)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      id_ = std::exchange(other.id_, 0);
      process_ = std::move(other.process_);
      job_ = std::move(other.job_);
      status_ = std::exchange(other.status_, std::nullopt);
      stdin_ = std::move(other.stdin_);
      stdout_ = std::move(other.stdout_);
      stderr_ = std::move(other.stderr_);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  // Each end can be taken once; afterwards a closed end is returned.
  PipeWriter take_stdin() { return std::move(stdin_); }
  PipeReader take_stdout() { return std::move(stdout_); }
  PipeReader take_stderr() { return std::move(stderr_); }

  // Without blocking: the exit status once the child has ended, nullopt while it runs.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Blocks until the child has ended or `deadline` has come, whichever is first; true when it
  // has ended. The status, and ending what the child left running, are left for try_wait or wait.
  std::expected<bool, IoError> wait_until(std::chrono::steady_clock::time_point deadline);
  // Blocks until the child has ended.
  std::expected<ExitStatus, IoError> wait();
  // Ends the child and everything it started at once. Harmless once it has ended.
  std::expected<void, IoError> kill();

 private:
  friend class OutputCapture;  // waits on the same handle while it reads

  // For a child known to have ended: ends what it left running, then takes its status.
  std::expected<ExitStatus, IoError> collect();

  std::int64_t id_ = 0;  // the process id; 0 for no child
  OwnedHandle process_;
  OwnedHandle job_;  // closing it ends what is left of the tree (kill-on-close)
  std::optional<ExitStatus> status_;
  PipeWriter stdin_;
  PipeReader stdout_;
  PipeReader stderr_;
};

// A child's output is held in memory only up to this size per stream; what comes beyond it is
// read and dropped, so the child never blocks, and the capture says it overflowed. Its output is
// of no use then, so callers end it rather than let it write on.
inline constexpr std::size_t max_captured_bytes = std::size_t{64} << 20;

// What a child wrote to its standard output and error, as bytes.
struct CapturedOutput {
  std::string out;
  std::string err;
  bool overflowed = false;  // a stream wrote more than max_captured_bytes
  bool out_is_utf8 = false;
  bool err_is_utf8 = false;
  // A stream's reader was still reading when the deadline came, where every writer had already
  // ended (pipes_end_with_child): the bytes held are then only part of what the child wrote.
  bool cut_short = false;
};

// One stream's bytes, kept up to max_captured_bytes, and checked as UTF-8 as they come in: the
// check then runs while the child is still writing rather than after it has ended.
class CappedText {
 public:
  void append(const char* data, std::size_t size);
  // Reads once from `pipe`, straight behind the kept bytes while they have room reserved, through
  // `scratch` otherwise. 0 means the stream has ended.
  std::expected<std::size_t, IoError> read_from(PipeReader& pipe, std::string& scratch);
  bool overflowed() const { return overflowed_; }
  // Whether the kept bytes are all UTF-8; checks what is left of them.
  bool is_utf8();

 private:
  friend CapturedOutput captured_output(CappedText out, CappedText err);
  void check_complete_characters();

  std::string bytes_;
  bool overflowed_ = false;
  std::size_t checked_ = 0;  // bytes_ up to here have been checked
  bool utf8_ = true;         // and were UTF-8
};

// The capture made of the two streams' texts.
CapturedOutput captured_output(CappedText out, CappedText err);

// Whether every process that could hold a child's pipes ends with the child: on Windows the job
// ends them all. There a reader not done once the child has ended is only waiting for its thread
// to run, never for another process.
inline constexpr bool pipes_end_with_child = on_windows;

// Reads a child's output and error pipes into memory while the caller waits for the child, so the
// child never blocks on a full pipe. POSIX reads them on the caller's thread, polling them
// together with the child; Windows has one reading thread per pipe. Dropped while a pipe is still
// open (a time-out, or a grandchild holding it), it leaves a thread to drain that pipe to its end
// and discard the bytes.
class OutputCapture {
 public:
  OutputCapture(PipeReader out, PipeReader err);
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture();

  // Like Child::wait_until, reading output meanwhile; also gives false, early, once a stream has
  // overflowed.
  std::expected<bool, IoError> wait_for_child(Child& child,
                                              std::chrono::steady_clock::time_point deadline);
  // Whether a stream has written more than max_captured_bytes so far.
  bool overflowed() const;
  // Reads until both streams have ended or `deadline` has come, and gives what was read. The
  // deadline bounds only the wait for more: what the pipes already hold is read however late the
  // call comes, or a caller kept from the processor past the deadline would pass the first chunk
  // of a finished child's output as the whole. A reader that cannot be made to finish by then (a
  // thread that has not run) marks the output cut short rather than pass part of it as the whole.
  CapturedOutput finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the program with standard output and error on pipes, without a console window.
std::expected<Child, IoError> spawn(const ProcessSpec& spec);

// The Windows error (ERROR_INTERNAL_ERROR) with which Wine fails a process start when the new
// process died in Wine's own start-up, before any of its code ran: starting it again then has no
// side effect.
inline constexpr std::uint32_t windows_lost_start_error = 1359;
inline constexpr int max_start_attempts = 3;

// Makes `start` (one attempt, giving its OS error, 0 once started) again while the start was
// lost, at most max_start_attempts times in all; gives the last attempt's error. Portable, so
// that it is tested everywhere.
template <typename Start>
std::uint32_t start_retrying_lost(Start&& start) {
  std::uint32_t error = 0;
  for (int attempt = 0; attempt < max_start_attempts; ++attempt) {
    error = start();
    if (error != windows_lost_start_error) break;
  }
  return error;
}

// The Windows command line that hands `program` and `args` to a child unchanged under the usual
// parsing rules (the C runtime's and CommandLineToArgvW's). Portable, so that it is tested
// everywhere.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// Whether the program or an argument holds a NUL byte, which no OS can pass on.
bool has_nul_byte(const ProcessSpec& spec);

// Which programs read their command line with cmd.exe's rules on Windows: cmd.exe itself, and the
// batch files that it runs. Decided by the file name, as Windows does.
enum class CommandInterpreter { none, cmd, batch };
CommandInterpreter windows_interpreter_for(std::string_view program);

// The command line that hands `args` to cmd.exe (`program`) as the same literal text. An argument
// that holds one of cmd's special characters is quoted; everything after a "/C" or "/K" is quoted
// once more as a whole, so that cmd's quote stripping takes off that pair and no other. An
// argument that cannot be passed literally (a double quote, "%", "!", a line break) is refused
// with invalid_input.
std::expected<std::string, IoError> cmd_command_line(std::string_view program,
                                                     const std::vector<std::string>& args);

// The folders that a bare program name is looked for in on Windows, as UTF-8 text.
struct WindowsSearchFolders {
  std::string own;      // the running program's folder
  std::string system;   // the system folder
  std::string windows;  // the Windows folder
  std::string path;     // the PATH variable
};

// The files to try, in order, for `program` on Windows. A name with a folder or drive part stands
// for itself; a bare name is looked for in the folders above and in the absolute entries of PATH,
// never in the working folder, where anyone who can write there could plant a program. ".exe" is
// added to a name without an extension.
std::vector<std::string> windows_program_candidates(std::string_view program,
                                                    const WindowsSearchFolders& folders);

}  // namespace kav::platform
