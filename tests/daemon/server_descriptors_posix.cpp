/*
 * Sets the soft limit on open descriptors for a test and restores it, and connects a socket made
 * earlier to an abstract-namespace Unix address.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "server_descriptors.hpp"

namespace kav::daemon::testing {

DescriptorLimit::DescriptorLimit(std::size_t limit) {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  before_ = now.rlim_cur;
  rlimit wanted = now;
  // The soft limit is capped at the hard one, which stays unchanged, since setrlimit rejects a
  // soft value above it.
  wanted.rlim_cur = std::min<rlim_t>(limit, now.rlim_max);
  applied_ = ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (!applied_) return;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  now.rlim_cur = static_cast<rlim_t>(before_);
  (void)::setrlimit(RLIMIT_NOFILE, &now);
}

LateClient::LateClient() : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

platform::LocalStream LateClient::connect(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!socket_ || name.size() + 1 > sizeof addr.sun_path) return {};
  // The name goes in after a leading zero byte, which the zero-initialised address supplies; that
  // byte marks the abstract namespace.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length covers that zero byte and the name with no terminator: for a 5-byte name it is the
  // path offset plus 6.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = static_cast<int>(socket_.get());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return {};
  // The socket is moved out, so a second connect on the same LateClient returns a closed stream.
  return platform::LocalStream(std::move(socket_));
}

}  // namespace kav::daemon::testing
