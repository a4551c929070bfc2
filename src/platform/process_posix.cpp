#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <thread>

#include "common/deadline.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

extern char** environ;

namespace kav::platform {

namespace {

using std::chrono::steady_clock;

struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};

int fd_of(const OwnedHandle& handle) { return static_cast<int>(handle.get()); }

// Moves a descriptor above the standard streams, so that the child's dup2 onto 0, 1 or 2 always
// makes a fresh descriptor without close-on-exec.
int above_std_streams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Close-on-exec from the start, so that a child started by another thread never holds an end.
std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(os_error("failed to create a pipe", errno));
  Pipe pipe{OwnedHandle(above_std_streams(fds[0])), OwnedHandle(above_std_streams(fds[1]))};
  if (!pipe.read || !pipe.write) {
    return std::unexpected(os_error("failed to create a pipe", errno));
  }
  return pipe;
}

// A child that prints much then fills the pipe in a few writes, and it and the reader no longer
// take turns every 64 KiB, which costs most on a busy machine. The kernel gives the pages only as
// they are written, but counts the size against a per-user budget for pipes, so only standard
// output is widened. Where the size is refused, the pipe keeps its default.
void widen_output_pipe(const Pipe& pipe) {
#if defined(F_SETPIPE_SZ)
  (void)::fcntl(fd_of(pipe.read), F_SETPIPE_SZ, 1 << 20);
#else
  (void)pipe;
#endif
}

int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Close-on-exec by default. Missing on kernels before 5.3 or behind a seccomp filter.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status)};
  return ExitStatus{std::nullopt};
}

int poll_timeout_ms(steady_clock::time_point deadline) {
  return static_cast<int>(std::min<std::int64_t>(time_left(deadline).count(), INT_MAX));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ok() const { return actions_ok_ && attr_ok_; }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

std::expected<std::size_t, IoError> PipeReader::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error("failed to read from a pipe", errno));
  }
}

std::expected<void, IoError> PipeWriter::write_all(std::string_view bytes) {
  // A write to a pipe whose reader has gone raises SIGPIPE, whose default action ends the whole
  // process. Block it for this thread while writing, and take back the one that our own write
  // raised, so the failure shows as EPIPE only.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  std::expected<void, IoError> result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EPIPE && !was_pending) {
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    result = std::unexpected(os_error("failed to write to a pipe", err));
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

std::expected<ExitStatus, IoError> Child::collect() {
  // Before reaping: until then the child's id still names its group and cannot have been reused.
  // EPERM (a member that became another user's) and ESRCH (none left) leave nothing to do.
  (void)::kill(-static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(os_error("failed to wait for a child process", errno));
  }
  status_ = decode_status(status);
  return *status_;
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (status_) return status_;
  if (id_ == 0) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  // Looks without reaping, so that collect can still reach the group.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(os_error("failed to query a child process", errno));
  }
  if (info.si_pid == 0) return std::nullopt;
  auto status = collect();
  if (!status) return std::unexpected(std::move(status.error()));
  return *status;
}

std::expected<bool, IoError> Child::wait_until(steady_clock::time_point deadline) {
  if (status_) return true;
  if (id_ == 0) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  if (process_) {
    for (;;) {
      pollfd entry{fd_of(process_), POLLIN, 0};
      const int r = ::poll(&entry, 1, poll_timeout_ms(deadline));
      if (r > 0) return true;
      if (r == 0) {
        if (steady_clock::now() >= deadline) return false;
        continue;
      }
      if (errno != EINTR) {
        return std::unexpected(os_error("failed to wait for a child process", errno));
      }
    }
  }
  // Without a pidfd: look without reaping, in steps that grow to 20 ms.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("failed to wait for a child process", errno));
    }
    if (info.si_pid != 0) return true;
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

std::expected<ExitStatus, IoError> Child::wait() {
  if (status_) return *status_;
  if (id_ == 0) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR)
      return std::unexpected(os_error("failed to wait for a child process", errno));
  }
  return collect();
}

std::expected<void, IoError> Child::kill() {
  if (status_) return {};
  if (id_ == 0) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  // The group first, for what the child started. Its id cannot have been reused: the child
  // leads it and is not reaped yet.
  if (::kill(-static_cast<pid_t>(id_), SIGKILL) != 0 && errno != ESRCH && errno != EPERM) {
    return std::unexpected(os_error("failed to kill a child process", errno));
  }
  // The child itself too, in case it has left its group.
  int r = -1;
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
  if (process_) {
    r = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd_of(process_), SIGKILL, nullptr, 0));
  }
#endif
  if (r != 0) r = ::kill(static_cast<pid_t>(id_), SIGKILL);
  if (r != 0 && errno != ESRCH)
    return std::unexpected(os_error("failed to kill a child process", errno));
  return {};
}

struct OutputCapture::State {
  PipeReader pipes[2];
  CappedText text[2];
  std::string chunk = std::string(64 * 1024, '\0');

  bool any_open() const { return pipes[0].is_open() || pipes[1].is_open(); }
  bool overflowed() const { return text[0].overflowed() || text[1].overflowed(); }

  // Waits at most `timeout_ms` for output or for `child_fd` (-1 for none) to become ready, and
  // reads what is there. True when the child's descriptor is ready.
  std::expected<bool, IoError> pump(int child_fd, int timeout_ms) {
    pollfd entries[3];
    int which[3];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i].is_open()) continue;
      entries[count] = pollfd{static_cast<int>(pipes[i].native_handle()), POLLIN, 0};
      which[count++] = i;
    }
    if (child_fd >= 0) {
      entries[count] = pollfd{child_fd, POLLIN, 0};
      which[count++] = -1;
    }
    if (count == 0) return false;
    const int r = ::poll(entries, count, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) return false;
      return std::unexpected(os_error("failed to wait for a child process", errno));
    }
    bool child_ready = false;
    for (nfds_t k = 0; k < count; ++k) {
      if (entries[k].revents == 0) continue;
      if (which[k] < 0) {
        child_ready = true;
        continue;
      }
      PipeReader& pipe = pipes[which[k]];
      const auto n = text[which[k]].read_from(pipe, chunk);
      // A read failure ends the stream like its end does; what was read is kept.
      if (!n || *n == 0) pipe.close();
    }
    return child_ready;
  }

  // Reads what each pipe holds now, and no more, so that a writer still going (a grandchild
  // holding the pipe) cannot keep it reading. Those bytes are there: no read of them waits.
  void read_queued() {
    for (int i = 0; i < 2; ++i) {
      PipeReader& pipe = pipes[i];
      int queued = 0;
      if (!pipe.is_open() ||
          ::ioctl(static_cast<int>(pipe.native_handle()), FIONREAD, &queued) != 0) {
        continue;
      }
      for (auto left = static_cast<std::size_t>(std::max(queued, 0)); left > 0;) {
        const auto n = text[i].read_from(pipe, chunk);
        if (!n || *n == 0) {
          pipe.close();
          break;
        }
        left -= std::min(left, *n);
      }
    }
  }
};

OutputCapture::OutputCapture(PipeReader out, PipeReader err) : state_(std::make_unique<State>()) {
  state_->pipes[0] = std::move(out);
  state_->pipes[1] = std::move(err);
}

OutputCapture::~OutputCapture() {
  if (!state_ || !state_->any_open()) return;
  // Without a thread the pipes just close; a writer left behind sees a broken pipe.
  (void)start_detached([state = std::move(state_)] {
    while (state->any_open()) {
      (void)state->pump(-1, -1);
      state->text[0] = {};
      state->text[1] = {};
    }
  });
}

std::expected<bool, IoError> OutputCapture::wait_for_child(Child& child,
                                                           steady_clock::time_point deadline) {
  if (child.status_) return true;
  if (child.id_ == 0) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "no child process"));
  }
  const int child_fd = child.process_ ? fd_of(child.process_) : -1;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (state_->overflowed()) return false;
    if (child_fd < 0) {
      // Without a pidfd: look without reaping between reads, in steps that grow to 20 ms.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child.id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("failed to wait for a child process", errno));
      }
      if (info.si_pid != 0) return true;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    if (child_fd < 0 && !state_->any_open()) {
      std::this_thread::sleep_for(std::min<steady_clock::duration>(step, deadline - now));
    } else {
      int timeout_ms = poll_timeout_ms(deadline);
      if (child_fd < 0) timeout_ms = std::min<int>(timeout_ms, static_cast<int>(step.count()));
      auto ready = state_->pump(child_fd, timeout_ms);
      if (!ready) return std::unexpected(ready.error());
      if (*ready) return true;
    }
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

bool OutputCapture::overflowed() const { return state_->overflowed(); }

CapturedOutput OutputCapture::finish(steady_clock::time_point deadline) {
  // What the deadline bounds: see finish in process.hpp.
  while (state_->any_open()) {
    if (steady_clock::now() >= deadline) {
      state_->read_queued();
      break;
    }
    // A failed poll leaves the rest unread; what was read is kept.
    if (!state_->pump(-1, poll_timeout_ms(deadline))) break;
  }
  return captured_output(std::move(state_->text[0]), std::move(state_->text[1]));
}

std::expected<Child, IoError> spawn(const ProcessSpec& spec) {
  const std::string what = "failed to start '" + spec.program + "'";
  // A NUL byte would silently cut the program or an argument short.
  if (has_nul_byte(spec)) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input, what + ": a NUL byte in the command"));
  }
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  widen_output_pipe(*out);
  std::optional<Pipe> in;
  if (spec.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in.emplace(std::move(*p));
  }

  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(os_error(what, ENOMEM));
  int rc = in ? ::posix_spawn_file_actions_adddup2(&setup.actions, fd_of(in->read), STDIN_FILENO)
              : ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null",
                                                   O_RDONLY, 0);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(&setup.actions, fd_of(out->write), STDOUT_FILENO);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(&setup.actions, fd_of(err->write), STDERR_FILENO);
  // The child starts with no blocked signals and the default SIGPIPE, whatever the calling
  // thread has set for itself.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // A group of its own, so that kill() reaches whatever the child starts.
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return std::unexpected(os_error(what, rc));

  pid_t pid = 0;
  rc =
      ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error(what, rc));

  return Child(pid, OwnedHandle(open_pidfd(pid)), OwnedHandle(),
               in ? PipeWriter(std::move(in->write)) : PipeWriter(),
               PipeReader(std::move(out->read)), PipeReader(std::move(err->read)));
}

}  // namespace kav::platform
