#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/deadline.hpp"
#include "platform/handle_windows.hpp"
#include "platform/local_socket.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

std::expected<std::wstring, IoError> pipe_path(std::string_view name) {
  if (name.empty()) return std::unexpected(IoError(IoErrorKind::invalid_input, "empty pipe name"));
  // Strict UTF-8: the three-byte form of a lone surrogate is refused too.
  const auto units = wtf8_to_utf16(name);
  if (!units || !is_valid_utf16(*units)) {
    return std::unexpected(IoError(IoErrorKind::invalid_input, "name is not valid UTF-8"));
  }
  return L"\\\\.\\pipe\\" + std::wstring(units->begin(), units->end());
}

constexpr DWORD pipe_buffer_size = 64 * 1024;

// The TOKEN_USER of a process.
std::expected<std::vector<unsigned char>, IoError> process_user(HANDLE process) {
  HANDLE opened = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &opened)) {
    return std::unexpected(last_os_error("cannot open the process token"));
  }
  const OwnedHandle token = owned(opened);
  DWORD size = 0;
  ::GetTokenInformation(as_handle(token), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const BOOL ok =
      size > 0 && ::GetTokenInformation(as_handle(token), TokenUser, user.data(), size, &size);
  const DWORD code = ::GetLastError();
  if (!ok) return std::unexpected(os_error("cannot read the process's user", code));
  return user;
}

// Pipe names are predictable, so another user may have created ours first: it must not receive
// our greeting and request, nor answer them. A server that cannot be identified is refused too.
std::expected<void, IoError> check_server_user(HANDLE pipe) {
  const auto refused = [](std::string why) {
    return std::unexpected(IoError(IoErrorKind::permission_denied, std::move(why)));
  };
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return refused("cannot identify the server");
  const OwnedHandle process = owned(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return refused("cannot identify the server");
  auto server = process_user(as_handle(process));
  auto own = process_user(::GetCurrentProcess());
  if (!own) return std::unexpected(own.error());
  if (!server || !::EqualSid(reinterpret_cast<TOKEN_USER*>(server->data())->User.Sid,
                             reinterpret_cast<TOKEN_USER*>(own->data())->User.Sid)) {
    return refused("the server runs as another user");
  }
  return {};
}

// Whether `event` is signalled within `limit` (zero: no limit); a failed wait counts as signalled,
// for the caller to find the failure. Windows counts a wait in timer ticks and can end it up to a
// tick early: a wait that ends before the limit has passed is made again for what is left, so that
// a time-out is never early.
bool signalled_within(HANDLE event, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return ::WaitForSingleObject(event, INFINITE) != WAIT_TIMEOUT;
  const auto deadline = deadline_after(limit);
  for (auto left = limit; left.count() > 0; left = time_left(deadline)) {
    const auto wait = static_cast<DWORD>(std::min<long long>(left.count(), MAXDWORD - 1));
    if (::WaitForSingleObject(event, wait) != WAIT_TIMEOUT) return true;
  }
  return false;
}

// Pipes are opened for overlapped I/O so that a read or write can be given a time limit: the
// call is started, waited for at most the limit, and cancelled when the limit is reached.
// Completes one such call, signalled through `event` (manual-reset, made here on first use);
// `start` issues it. Gives the bytes moved, or the Win32 code (with WAIT_TIMEOUT for a
// call cut off at the limit).
template <class Start>
std::expected<DWORD, DWORD> complete_io(HANDLE handle, OwnedHandle& event,
                                        std::chrono::milliseconds limit, Start start) {
  if (!event) {
    event = owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return std::unexpected(::GetLastError());
  }
  // No reset needed: starting a read, write or connect resets the event of its OVERLAPPED.
  OVERLAPPED overlapped{};
  overlapped.hEvent = as_handle(event);
  DWORD code = ERROR_SUCCESS;
  DWORD moved = 0;
  // A call that completed at once has nothing to wait for.
  const bool done = start(&overlapped);
  if (!done && (code = ::GetLastError()) != ERROR_IO_PENDING) return std::unexpected(code);
  const bool late = !done && !signalled_within(overlapped.hEvent, limit);
  if (late) ::CancelIoEx(handle, &overlapped);
  // Waits for the call to end, also a cancelled one, before its OVERLAPPED goes away.
  const BOOL ok = ::GetOverlappedResult(handle, &overlapped, &moved, TRUE);
  code = ok ? ERROR_SUCCESS : ::GetLastError();
  if (ok) return moved;
  if (late && code == ERROR_OPERATION_ABORTED) return std::unexpected(DWORD{WAIT_TIMEOUT});
  return std::unexpected(code);
}

IoError stream_error(const char* what, DWORD code) {
  if (code == WAIT_TIMEOUT) {
    return IoError(IoErrorKind::timed_out, std::string(what) + ": time limit reached",
                   static_cast<int>(code));
  }
  return os_error(what, code);
}

}  // namespace

std::expected<void, IoError> LocalStream::set_time_limits(std::chrono::milliseconds read,
                                                          std::chrono::milliseconds write) {
  read_limit_ = read;
  write_limit_ = write;
  return {};
}

std::expected<std::size_t, IoError> LocalStream::read_os(void* buffer, std::size_t size) {
  const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  const HANDLE handle = as_handle(handle_);
  auto got = complete_io(handle, io_event_, read_limit_, [&](OVERLAPPED* overlapped) {
    return ::ReadFile(handle, buffer, want, nullptr, overlapped);
  });
  if (!got) {
    // The other end has closed: that is the end of the stream, not a failure.
    if (got.error() == ERROR_BROKEN_PIPE || got.error() == ERROR_PIPE_NOT_CONNECTED) return 0;
    return std::unexpected(stream_error("pipe read failed", got.error()));
  }
  return static_cast<std::size_t>(*got);
}

std::expected<std::size_t, IoError> LocalStream::write(const void* data, std::size_t size) {
  const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  const HANDLE handle = as_handle(handle_);
  auto put = complete_io(handle, io_event_, write_limit_, [&](OVERLAPPED* overlapped) {
    return ::WriteFile(handle, data, want, nullptr, overlapped);
  });
  if (!put) return std::unexpected(stream_error("pipe write failed", put.error()));
  return static_cast<std::size_t>(*put);
}

std::expected<void, IoError> LocalStream::flush() { return {}; }

// A pipe has no half-close: a client can only close its handle, which ends both directions, so
// every end seen here is a peer gone entirely.
std::expected<bool, IoError> LocalStream::peer_closed() {
  const HANDLE handle = as_handle(handle_);
  unsigned char* scratch = drop_buffer();
  for (int i = 0; i < drop_reads; ++i) {
    DWORD available = 0;
    // Fails once the client has closed its end (a broken pipe) or the pipe is otherwise unusable.
    if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return true;
    if (available == 0) return false;
    // Bytes are there: the read completes without waiting.
    auto got = read_os(scratch, std::min<std::size_t>(available, read_buffer_size));
    if (!got || *got == 0) return true;
  }
  return false;
}

// How many instances a listener keeps offered to clients: as many as one wait can watch. Clients
// that find none wait for one, and many of them at once would all wake for each new one.
constexpr std::size_t waiting_instances = MAXIMUM_WAIT_OBJECTS;

// A pipe instance offered to clients.
struct Waiting {
  OwnedHandle pipe;
  OwnedHandle event;                       // signalled once a client has connected
  std::unique_ptr<OVERLAPPED> overlapped;  // of the connect call; stays put while it is under way
  DWORD early = ERROR_IO_PENDING;          // how the connect call ended when it did not wait
};

// The access list is kept for the listener's life: every new pipe instance is created with it.
struct LocalListener::State {
  std::wstring path;
  std::vector<unsigned char> user;  // TOKEN_USER of this process
  std::vector<DWORD> acl;           // DWORD elements keep the ACL aligned
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  // Instances offered to clients, each with its connect call under way: as a socket's backlog,
  // they let clients connect while the server is busy elsewhere, rather than wait for an instance.
  std::vector<Waiting> waiting;
  std::mutex accepting;  // one thread at a time takes from `waiting`

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A connect call under way writes to its OVERLAPPED: it is ended before that goes.
  ~State() {
    for (auto& w : waiting) {
      if (w.early != ERROR_IO_PENDING) continue;
      DWORD moved = 0;
      ::CancelIoEx(as_handle(w.pipe), w.overlapped.get());
      ::GetOverlappedResult(as_handle(w.pipe), w.overlapped.get(), &moved, TRUE);
    }
  }

  std::expected<void, IoError> init_security() {
    auto own = process_user(::GetCurrentProcess());
    if (!own) return std::unexpected(own.error());
    user = std::move(*own);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    acl.assign((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* list = reinterpret_cast<PACL>(acl.data());
    if (!::InitializeAcl(list, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)) {
      return std::unexpected(last_os_error("cannot build the pipe's access list"));
    }
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return {};
  }

  std::expected<OwnedHandle, IoError> create_instance(bool first) {
    // The first instance claims the name: if another process already serves it, listening fails
    // instead of joining that process's pipe.
    DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    OwnedHandle pipe =
        owned(::CreateNamedPipeW(path.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                 pipe_buffer_size, pipe_buffer_size, 0, &attributes));
    if (!pipe) return std::unexpected(last_os_error("cannot create the pipe"));
    return pipe;
  }

  // A new instance offered to clients, its connect call started.
  std::expected<void, IoError> offer(bool first) {
    auto pipe = create_instance(first);
    if (!pipe) return std::unexpected(pipe.error());
    Waiting w;
    w.pipe = std::move(*pipe);
    w.event = owned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!w.event) return std::unexpected(last_os_error("cannot create an event"));
    w.overlapped = std::make_unique<OVERLAPPED>();
    w.overlapped->hEvent = as_handle(w.event);
    if (::ConnectNamedPipe(as_handle(w.pipe), w.overlapped.get())) {
      w.early = ERROR_SUCCESS;
    } else {
      w.early = ::GetLastError();
    }
    // A call that did not wait (a client came between the two calls) signals nothing itself.
    if (w.early != ERROR_IO_PENDING) ::SetEvent(as_handle(w.event));
    waiting.push_back(std::move(w));
    return {};
  }
};

LocalListener::LocalListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalListener::~LocalListener() = default;
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;

std::expected<LocalStream, IoError> LocalListener::accept() {
  if (!state_) return std::unexpected(IoError(IoErrorKind::invalid_input, "listener is closed"));
  std::lock_guard lock(state_->accepting);
  auto& waiting = state_->waiting;
  while (waiting.size() < waiting_instances) {
    auto offered = state_->offer(false);
    if (offered) continue;
    if (waiting.empty()) return std::unexpected(offered.error());
    break;  // fewer for now
  }
  std::vector<HANDLE> events;
  for (const auto& w : waiting) events.push_back(as_handle(w.event));
  const DWORD signalled =
      ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
  if (signalled >= WAIT_OBJECT_0 + events.size()) {
    return std::unexpected(last_os_error("accept failed"));
  }
  const auto taken = waiting.begin() + (signalled - WAIT_OBJECT_0);
  Waiting w = std::move(*taken);
  waiting.erase(taken);
  DWORD code = w.early;
  if (code == ERROR_IO_PENDING) {
    DWORD moved = 0;
    code = ::GetOverlappedResult(as_handle(w.pipe), w.overlapped.get(), &moved, FALSE)
               ? ERROR_SUCCESS
               : ::GetLastError();
  }
  // ERROR_NO_DATA: the client connected and closed its end before we got here. What it wrote is
  // still to be read, so it is served like any other.
  if (code != ERROR_SUCCESS && code != ERROR_PIPE_CONNECTED && code != ERROR_NO_DATA) {
    return std::unexpected(os_error("accept failed", code));
  }
  // Offered again at once, so that clients arriving meanwhile find the pipe ready.
  (void)state_->offer(false);
  return LocalStream(std::move(w.pipe));
}

bool LocalListener::is_temporary(const IoError& accept_error) {
  if (!accept_error.os_code) return false;
  switch (static_cast<DWORD>(*accept_error.os_code)) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_PIPE_BUSY:  // the instance limit, while every instance is connected
    // A client that went while its instance was being connected.
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
      return true;
    default:
      return false;
  }
}

std::expected<LocalListener, IoError> listen(std::string_view name) {
  auto path = pipe_path(name);
  if (!path) return std::unexpected(path.error());
  auto state = std::make_unique<LocalListener::State>();
  state->path = std::move(*path);
  auto security = state->init_security();
  if (!security) return std::unexpected(security.error());
  // The first-instance flag below is what keeps the name ours; this early look gives the same
  // answer where that flag is not honoured (Wine).
  if (::WaitNamedPipeW(state->path.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(os_error("cannot create the pipe", ERROR_ACCESS_DENIED));
  }
  if (auto first = state->offer(true); !first) return std::unexpected(first.error());
  return LocalListener(std::move(state));
}

std::expected<LocalStream, IoError> connect(std::string_view name) {
  auto path = pipe_path(name);
  if (!path) return std::unexpected(path.error());
  const auto deadline = deadline_after(connect_limit);
  for (;;) {
    // Identification level only: the server may learn who we are but cannot act as us.
    OwnedHandle pipe = owned(::CreateFileW(
        path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) {
      const HANDLE h = as_handle(pipe);
      LocalStream stream(std::move(pipe));
      if (auto same = check_server_user(h); !same) return std::unexpected(same.error());
      return stream;
    }
    DWORD code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY) return std::unexpected(os_error("connect failed", code));
    // Every instance is taken: wait, up to what is left of the limit, for the server to offer a
    // new one.
    const auto left = time_left(deadline);
    if (left.count() <= 0) {
      return std::unexpected(IoError(IoErrorKind::timed_out,
                                     "connect failed: the server did not take the connection "
                                     "within " +
                                         std::to_string(connect_limit.count() / 1000) + " s",
                                     static_cast<int>(ERROR_PIPE_BUSY)));
    }
    if (!::WaitNamedPipeW(path->c_str(), static_cast<DWORD>(left.count()))) {
      DWORD wait_code = ::GetLastError();
      if (wait_code != ERROR_SEM_TIMEOUT && wait_code != ERROR_PIPE_BUSY) {
        return std::unexpected(os_error("connect failed", wait_code));
      }
    }
  }
}

}  // namespace kav::platform
