#pragma once

// The socket baselines' own layer: plain syscalls on an abstract Unix socket, none of the
// project's, so that a baseline measures only what the kernel costs.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace kav::bench {

class RawFd {
 public:
  explicit RawFd(int fd = -1) : fd_(fd) {}
  ~RawFd() { reset(); }
  RawFd(RawFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawFd& operator=(RawFd&&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// The abstract address of `name` (a leading NUL); false when the name does not fit.
inline bool raw_address(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// An invalid descriptor when the name cannot be bound.
inline RawFd raw_listen(const std::string& name) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!raw_address(name, addr, len)) return RawFd();
  RawFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return RawFd();
  }
  return fd;
}

// An invalid descriptor when nothing listens on `name`.
inline RawFd raw_connect(const std::string& name) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!raw_address(name, addr, len)) return RawFd();
  RawFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return RawFd();
  }
  return fd;
}

inline bool raw_write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool raw_read(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kav::bench
