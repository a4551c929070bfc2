// A peer that shuts only its sending side is still there to read from; only a peer that has hung
// up entirely is closed. (A Windows pipe has no half-close: a client can only close its handle.)
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "platform/local_socket.hpp"

namespace kav::platform {
namespace {

// Both ends of a connected local stream socket, and the peer's descriptor, still owned by its
// stream, for shutdown.
struct Pair {
  LocalStream own;
  LocalStream peer;
  int peer_fd = -1;
};

Pair connected() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {LocalStream(OwnedHandle(fds[0])), LocalStream(OwnedHandle(fds[1])), fds[1]};
}

TEST(LocalSocketHalfClose, APeerThatOnlyStopsSendingIsStillThere) {
  Pair p = connected();
  ASSERT_EQ(p.peer.write("sent", 4), 4u);
  ASSERT_EQ(::shutdown(p.peer_fd, SHUT_WR), 0);
  // What it sent is dropped and the end of its sending found; asked again, the same answer.
  EXPECT_EQ(p.own.peer_closed(), false);
  EXPECT_EQ(p.own.peer_closed(), false);

  ASSERT_EQ(p.own.write("delta", 5), 5u);
  char got[5] = {};
  ASSERT_EQ(p.peer.read(got, sizeof got), 5u);
  EXPECT_EQ(std::string(got, 5), "delta");

  p.peer = LocalStream();
  EXPECT_EQ(p.own.peer_closed(), true);
}

TEST(LocalSocketHalfClose, APeerThatShutsBothWaysHasGone) {
  Pair p = connected();
  ASSERT_EQ(::shutdown(p.peer_fd, SHUT_RDWR), 0);
  EXPECT_EQ(p.own.peer_closed(), true);
}

}  // namespace
}  // namespace kav::platform
