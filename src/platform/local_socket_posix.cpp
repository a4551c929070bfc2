#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/deadline.hpp"
#include "platform/local_socket.hpp"
#include "platform/os_error.hpp"

namespace kav::platform {

namespace {

// Abstract names start with a NUL byte and are not NUL-terminated; the address length carries
// their size.
std::expected<std::pair<sockaddr_un, socklen_t>, IoError> abstract_address(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty())
    return std::unexpected(IoError(IoErrorKind::invalid_input, "empty socket name"));
  if (name.size() > sizeof(addr.sun_path) - 1) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input,
                "socket name longer than " + std::to_string(sizeof(addr.sun_path) - 1) + " bytes"));
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return std::pair{addr, len};
}

int fd_of(const OwnedHandle& handle) { return static_cast<int>(handle.get()); }

// A call that still finds nothing to do (EAGAIN) once its limit is up: the time-out it is.
IoError stream_error(const char* what, int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) {
    return IoError(IoErrorKind::timed_out, std::string(what) + ": time limit reached", code);
  }
  return os_error(what, code);
}

std::expected<void, IoError> set_socket_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error("cannot set the socket's time limit", errno));
  }
  return {};
}

// One recv or send (`call`, given its flags) that waits at most `limit` for the peer; zero is no
// limit, a plain blocking call. With a limit the call itself never blocks: it takes what has
// arrived, or what room there is, and between tries poll waits for the socket to be ready
// (`ready`), up to what is left of the limit, which starts at the first wait. The socket's own
// SO_RCVTIMEO and SO_SNDTIMEO would not do: the kernel gives each buffer of a large send a wait of
// the whole limit, so that a peer that reads a little at a time could hold one send for many
// times its limit, and it counts those waits in ticks, ending them up to a tick early.
template <class Call>
std::expected<std::size_t, IoError> limited_call(int fd, short ready,
                                                 std::chrono::milliseconds limit, const char* what,
                                                 Call call) {
  if (limit.count() <= 0) {
    const ssize_t n = call(0);
    if (n < 0) return std::unexpected(stream_error(what, errno));
    return static_cast<std::size_t>(n);
  }
  auto deadline = no_deadline;
  for (;;) {
    const ssize_t n = call(MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) return std::unexpected(stream_error(what, code));
    if (deadline == no_deadline) deadline = deadline_after(limit);
    const auto left = time_left(deadline);
    if (left.count() <= 0) return std::unexpected(stream_error(what, code));
    pollfd p{fd, ready, 0};
    const auto wait = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
      return std::unexpected(os_error("socket poll failed", errno));
    }
  }
}

}  // namespace

std::expected<void, IoError> LocalStream::set_time_limits(std::chrono::milliseconds read,
                                                          std::chrono::milliseconds write) {
  read_limit_ = read;
  write_limit_ = write;
  return {};
}

std::expected<std::size_t, IoError> LocalStream::read_os(void* buffer, std::size_t size) {
  const int fd = fd_of(handle_);
  return limited_call(fd, POLLIN, read_limit_, "socket read failed",
                      [&](int flags) { return ::recv(fd, buffer, size, flags); });
}

std::expected<std::size_t, IoError> LocalStream::write(const void* data, std::size_t size) {
  const int fd = fd_of(handle_);
  // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not a SIGPIPE for the process.
  return limited_call(fd, POLLOUT, write_limit_, "socket write failed",
                      [&](int flags) { return ::send(fd, data, size, flags | MSG_NOSIGNAL); });
}

std::expected<void, IoError> LocalStream::flush() { return {}; }

std::expected<bool, IoError> LocalStream::peer_closed() {
  const int fd = fd_of(handle_);
  unsigned char* scratch = drop_buffer();
  for (int i = 0; i < drop_reads; ++i) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("socket poll failed", errno));
    }
    if (ready == 0) return false;
    // POLLHUP comes only once both directions are shut: a peer that has only ended its sending
    // (POLLRDHUP) may still be reading.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    const ssize_t n = ::recv(fd, scratch, read_buffer_size, MSG_DONTWAIT);
    // The end of what the peer sends: input stays ready from now on, so this call ends here
    // rather than read it again.
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

struct LocalListener::State {
  OwnedHandle socket;
  // The user the endpoint was opened as: asked once rather than on every connection.
  uid_t own_uid = ::geteuid();
};

LocalListener::LocalListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalListener::~LocalListener() = default;
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;

std::expected<LocalStream, IoError> LocalListener::accept() {
  if (!state_) return std::unexpected(IoError(IoErrorKind::invalid_input, "listener is closed"));
  const uid_t own_uid = state_->own_uid;
  for (;;) {
    const int fd = ::accept4(fd_of(state_->socket), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      if (code == EINTR || code == ECONNABORTED) continue;
      return std::unexpected(os_error("accept failed", code));
    }
    LocalStream stream{OwnedHandle(fd)};
    // Any local process can reach an abstract socket, and digests carry transcript text: only
    // peers running as this user get through. Others are closed without a reply.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
        cred.uid == own_uid) {
      return stream;
    }
  }
}

bool LocalListener::is_temporary(const IoError& accept_error) {
  if (!accept_error.os_code) return false;
  switch (*accept_error.os_code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

std::expected<LocalListener, IoError> listen(std::string_view name) {
  auto addr = abstract_address(name);
  if (!addr) return std::unexpected(addr.error());
  OwnedHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(os_error("socket failed", errno));
  const int fd = fd_of(socket);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    return std::unexpected(os_error("bind failed", errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(os_error("listen failed", errno));
  return LocalListener(std::make_unique<LocalListener::State>(std::move(socket)));
}

std::expected<LocalStream, IoError> connect(std::string_view name) {
  auto addr = abstract_address(name);
  if (!addr) return std::unexpected(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("socket failed", errno));
  LocalStream stream{OwnedHandle(fd)};
  // A local connect waits only while the server's backlog is full, and only as long as the
  // socket's send limit; it then fails with EAGAIN. (A non-blocking one would fail at once, with
  // nothing to wait on.) It is taken off once connected: a write without a limit must block.
  const auto deadline = deadline_after(connect_limit);
  auto limit = connect_limit;
  for (;;) {
    if (auto set = set_socket_limit(fd, SO_SNDTIMEO, limit); !set) {
      return std::unexpected(set.error());
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) == 0) break;
    int code = errno;
    if (code == EISCONN) break;  // an interrupted attempt that completed meanwhile
    if (code == EINTR || code == EAGAIN) {
      limit = time_left(deadline);
      if (limit.count() > 0) continue;
      return std::unexpected(IoError(IoErrorKind::timed_out,
                                     "connect failed: the server did not take the connection "
                                     "within " +
                                         std::to_string(connect_limit.count() / 1000) + " s",
                                     code));
    }
    return std::unexpected(os_error("connect failed", code));
  }
  if (auto cleared = set_socket_limit(fd, SO_SNDTIMEO, std::chrono::milliseconds{0}); !cleared) {
    return std::unexpected(cleared.error());
  }
  // Endpoint names are predictable, so another user may have bound ours first: it must not
  // receive our greeting and request, nor answer them. Checked before anything is written.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(os_error("cannot identify the server", errno));
  }
  if (len != sizeof(cred) || cred.uid != ::geteuid()) {
    return std::unexpected(
        IoError(IoErrorKind::permission_denied,
                "the server runs as another user (uid " + std::to_string(cred.uid) + ")"));
  }
  return stream;
}

}  // namespace kav::platform
