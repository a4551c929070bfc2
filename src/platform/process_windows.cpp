#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/deadline.hpp"
#include "platform/handle_windows.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace kav::platform {

namespace {

using std::chrono::steady_clock;

struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};

// Neither end is inheritable at first; only the child's end is made so, and the handle list
// keeps it from reaching any other child.
std::expected<Pipe, IoError> make_pipe(bool child_reads) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0))
    return std::unexpected(last_os_error("failed to create a pipe"));
  Pipe pipe{owned(r), owned(w)};
  HANDLE child_end = child_reads ? r : w;
  if (!SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(last_os_error("failed to create a pipe"));
  }
  return pipe;
}

DWORD wait_ms(steady_clock::time_point deadline) {
  return static_cast<DWORD>(std::min<long long>(time_left(deadline).count(), INFINITE - 1));
}

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }

  bool init(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return false;
    storage_.reset(
        new std::max_align_t[(size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]);
    initialised_ = InitializeProcThreadAttributeList(get(), count, 0, &size) != 0;
    return initialised_;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::unique_ptr<std::max_align_t[]> storage_;
  bool initialised_ = false;
};

}  // namespace

std::expected<std::size_t, IoError> PipeReader::read(char* data, std::size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), data, want, &got, nullptr)) {
      const DWORD err = GetLastError();
      // All writers gone: the end of the stream.
      if (err == ERROR_BROKEN_PIPE) return 0;
      return std::unexpected(os_error("failed to read from a pipe", err));
    }
    // A zero-byte write by the child reads as zero bytes; only a broken pipe ends the stream.
    if (got != 0 || want == 0) return static_cast<std::size_t>(got);
  }
}

std::expected<void, IoError> PipeWriter::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data() + done, chunk, &written, nullptr)) {
      return std::unexpected(last_os_error("failed to write to a pipe"));
    }
    done += written;
  }
  return {};
}

namespace {

std::expected<ExitStatus, IoError> exit_status(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return std::unexpected(last_os_error("failed to query a child process"));
  }
  return ExitStatus{static_cast<std::int32_t>(code)};
}

}  // namespace

std::expected<ExitStatus, IoError> Child::collect() {
  // The child's own code is fixed by now; the rest of the job gets ours.
  if (job_) TerminateJobObject(as_handle(job_), 1);
  auto status = exit_status(as_handle(process_));
  if (!status) return std::unexpected(status.error());
  status_ = *status;
  return *status_;
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (status_) return status_;
  if (!process_) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  const DWORD r = WaitForSingleObject(as_handle(process_), 0);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) return std::unexpected(last_os_error("failed to query a child process"));
  auto status = collect();
  if (!status) return std::unexpected(std::move(status.error()));
  return *status;
}

std::expected<bool, IoError> Child::wait_until(steady_clock::time_point deadline) {
  if (status_) return true;
  if (!process_) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  for (;;) {
    const DWORD r = WaitForSingleObject(as_handle(process_), wait_ms(deadline));
    if (r == WAIT_OBJECT_0) return true;
    if (r != WAIT_TIMEOUT)
      return std::unexpected(last_os_error("failed to wait for a child process"));
    if (steady_clock::now() >= deadline) return false;
  }
}

std::expected<ExitStatus, IoError> Child::wait() {
  if (status_) return *status_;
  if (!process_) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  if (WaitForSingleObject(as_handle(process_), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_os_error("failed to wait for a child process"));
  }
  return collect();
}

std::expected<void, IoError> Child::kill() {
  if (status_) return {};
  if (!process_) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  if (job_ && TerminateJobObject(as_handle(job_), 1)) return {};
  if (TerminateProcess(as_handle(process_), 1)) return {};
  const DWORD err = GetLastError();
  // Refused when the process is already on its way out.
  if (WaitForSingleObject(as_handle(process_), 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(os_error("failed to kill a child process", err));
}

namespace {

// What one pipe reader has read so far, shared with its thread so that a reader left to finish
// alone keeps nothing else alive.
struct Drain {
  std::mutex mutex;
  std::condition_variable finished;
  CappedText bytes;
  bool done = false;
  bool discard = false;  // nobody will take the text any more
  // Set once the text has overflowed, for a wait on the child to wake up to. Manual reset; none
  // when it could not be made, and then only the child's end wakes that wait.
  OwnedHandle overflow = owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
};

// Tells finish that the reader is done, however its thread ends.
struct DoneOnExit {
  PipeReader& pipe;
  Drain& drain;
  ~DoneOnExit() {
    pipe.close();
    {
      const std::lock_guard lock(drain.mutex);
      drain.done = true;
    }
    drain.finished.notify_all();
  }
};

void start_drain(PipeReader pipe, std::shared_ptr<Drain> drain) {
  auto started = start_detached([pipe = std::move(pipe), drain = std::move(drain)]() mutable {
    const DoneOnExit done{pipe, *drain};
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      // A read failure ends the stream like its end does; what was read is kept.
      const auto n = pipe.read(chunk.data(), chunk.size());
      if (!n || *n == 0) break;
      const std::lock_guard lock(drain->mutex);
      if (drain->discard) {
        drain->bytes = {};
      } else {
        const bool had_overflowed = drain->bytes.overflowed();
        drain->bytes.append(chunk.data(), *n);
        if (!had_overflowed && drain->bytes.overflowed() && drain->overflow) {
          SetEvent(as_handle(drain->overflow));
        }
      }
    }
  });
  if (!started) stop_thread(std::move(started.error().message));
}

}  // namespace

struct OutputCapture::State {
  std::shared_ptr<Drain> drains[2] = {std::make_shared<Drain>(), std::make_shared<Drain>()};

  ~State() {
    for (const auto& drain : drains) {
      const std::lock_guard lock(drain->mutex);
      drain->discard = true;
      drain->bytes = {};
    }
  }
};

OutputCapture::OutputCapture(PipeReader out, PipeReader err) : state_(std::make_unique<State>()) {
  start_drain(std::move(out), state_->drains[0]);
  start_drain(std::move(err), state_->drains[1]);
}

OutputCapture::~OutputCapture() = default;

std::expected<bool, IoError> OutputCapture::wait_for_child(Child& child,
                                                           steady_clock::time_point deadline) {
  if (child.status_) return true;
  if (!child.process_) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  HANDLE handles[3] = {as_handle(child.process_)};
  DWORD count = 1;
  for (const auto& drain : state_->drains) {
    if (drain->overflow) handles[count++] = as_handle(drain->overflow);
  }
  for (;;) {
    // The child first: one that has ended counts as ended whatever its output did.
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, wait_ms(deadline));
    if (r == WAIT_OBJECT_0) return true;
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) return false;
    if (r != WAIT_TIMEOUT)
      return std::unexpected(last_os_error("failed to wait for a child process"));
    if (steady_clock::now() >= deadline) return false;
  }
}

bool OutputCapture::overflowed() const {
  for (const auto& drain : state_->drains) {
    const std::lock_guard lock(drain->mutex);
    if (drain->bytes.overflowed()) return true;
  }
  return false;
}

CapturedOutput OutputCapture::finish(steady_clock::time_point deadline) {
  CappedText text[2];
  bool cut_short = false;
  for (int i = 0; i < 2; ++i) {
    Drain& drain = *state_->drains[i];
    std::unique_lock lock(drain.mutex);
    // A reader not done by now is late, not waiting on a writer: the job has ended them all.
    if (!drain.finished.wait_until(lock, deadline, [&] { return drain.done; })) cut_short = true;
    text[i] = std::move(drain.bytes);
    drain.bytes = {};
  }
  auto output = captured_output(std::move(text[0]), std::move(text[1]));
  output.cut_short = cut_short;
  return output;
}

namespace {

std::string wide_to_text(const std::wstring& wide) {
  return utf16_to_wtf8(std::u16string(wide.begin(), wide.end()));
}

std::wstring text_to_wide(std::string_view text) {
  std::u16string units;
  if (auto exact = wtf8_to_utf16(text)) {
    units = std::move(*exact);
  } else {
    units = utf8_to_utf16_lossy(text);
  }
  return std::wstring(units.begin(), units.end());
}

// Text from a call that fills a buffer and returns the length, or the size it needs when the
// buffer is too small.
template <typename Fill>
std::wstring filled(Fill&& fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    const DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(std::max<std::size_t>(n, buffer.size() * 2));
  }
  return {};
}

WindowsSearchFolders search_folders() {
  WindowsSearchFolders folders;
  std::wstring own = filled([](wchar_t* b, DWORD n) {
    const DWORD got = GetModuleFileNameW(nullptr, b, n);
    return got == n ? n : got;  // cut short: ask for more
  });
  own.erase(std::min(own.find_last_of(L"\\/"), own.size()));
  folders.own = wide_to_text(own);
  folders.system =
      wide_to_text(filled([](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); }));
  folders.windows =
      wide_to_text(filled([](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); }));
  folders.path = wide_to_text(
      filled([](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(L"PATH", b, n); }));
  return folders;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program as a full file name, so that CreateProcessW never searches on its own.
std::optional<std::string> find_program(std::string_view program,
                                        const WindowsSearchFolders& folders) {
  for (const auto& candidate : windows_program_candidates(program, folders)) {
    const std::wstring wide = text_to_wide(candidate);
    if (!is_file(wide)) continue;
    const std::wstring full =
        filled([&](wchar_t* b, DWORD n) { return GetFullPathNameW(wide.c_str(), n, b, nullptr); });
    if (!full.empty()) return wide_to_text(full);
  }
  return std::nullopt;
}

// A job that ends every process in it when its last handle closes.
std::expected<OwnedHandle, IoError> make_job(const std::string& what) {
  OwnedHandle job = owned(CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_os_error(what));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(as_handle(job), JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits))) {
    return std::unexpected(last_os_error(what));
  }
  return job;
}

}  // namespace

std::expected<Child, IoError> spawn(const ProcessSpec& spec) {
  const std::string what = "failed to start '" + spec.program + "'";
  // A NUL byte would silently cut the program or an argument short.
  if (has_nul_byte(spec)) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input, what + ": a NUL byte in the command"));
  }
  if (spec.program.find('"') != std::string::npos) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input, what + ": a program name cannot hold a double quote"));
  }
  const WindowsSearchFolders folders = search_folders();
  const auto found = find_program(spec.program, folders);
  if (!found) return std::unexpected(os_error(what, ERROR_FILE_NOT_FOUND));
  std::string application = *found;
  std::expected<std::string, IoError> line;
  switch (windows_interpreter_for(application)) {
    case CommandInterpreter::none:
      line = windows_command_line(application, spec.args);
      break;
    case CommandInterpreter::cmd:
      line = cmd_command_line(application, spec.args);
      break;
    case CommandInterpreter::batch: {
      // Run through cmd.exe under our control rather than CreateProcessW's own: no AutoRun
      // commands, and /S makes the quote stripping predictable.
      std::vector<std::string> args = {"/D", "/S", "/C", application};
      args.insert(args.end(), spec.args.begin(), spec.args.end());
      application = folders.system + "\\cmd.exe";
      line = cmd_command_line(application, args);
      break;
    }
  }
  if (!line) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, what + ": " + line.error().message));
  }
  const std::wstring command_line = text_to_wide(*line);
  const std::wstring application_name = text_to_wide(application);
  auto job = make_job(what);
  if (!job) return std::unexpected(job.error());

  auto out = make_pipe(false);
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe(false);
  if (!err) return std::unexpected(err.error());
  OwnedHandle stdin_child;
  OwnedHandle stdin_parent;
  if (spec.pipe_stdin) {
    auto in = make_pipe(true);
    if (!in) return std::unexpected(in.error());
    stdin_child = std::move(in->read);
    stdin_parent = std::move(in->write);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) {
      return std::unexpected(last_os_error("failed to open the null device"));
    }
    stdin_child = owned(null_device);
  }

  HANDLE inherited[3] = {as_handle(stdin_child), as_handle(out->write), as_handle(err->write)};
  AttributeList attributes;
  if (!attributes.init(1) ||
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof(inherited), nullptr, nullptr)) {
    return std::unexpected(last_os_error(what));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts can escape the job. A lost start
  // is made again with the same pipes and job: the lost process was never in the job, and the
  // pipe ends it inherited closed with it.
  static_assert(windows_lost_start_error == ERROR_INTERNAL_ERROR);
  const DWORD start_error = start_retrying_lost([&]() -> std::uint32_t {
    std::wstring line = command_line;  // CreateProcessW may write into its command line
    if (CreateProcessW(application_name.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &startup.StartupInfo, &info)) {
      return 0;
    }
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
  });
  if (start_error != 0) return std::unexpected(os_error(what, start_error));
  OwnedHandle process = owned(info.hProcess);
  const OwnedHandle thread = owned(info.hThread);
  if (!AssignProcessToJobObject(as_handle(*job), as_handle(process)) ||
      ResumeThread(as_handle(thread)) == static_cast<DWORD>(-1)) {
    IoError error = last_os_error(what);
    TerminateProcess(as_handle(process), 1);
    return std::unexpected(std::move(error));
  }

  return Child(info.dwProcessId, std::move(process), std::move(*job),
               PipeWriter(std::move(stdin_parent)), PipeReader(std::move(out->read)),
               PipeReader(std::move(err->read)));
}

}  // namespace kav::platform
