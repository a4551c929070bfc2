// The same-user rule needs a peer of another user: a child process that drops to another uid.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/endpoint_names.hpp"
#include "platform/local_socket.hpp"

namespace kav::platform {
namespace {

std::pair<sockaddr_un, socklen_t> abstract_address(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

enum ChildExit { refused = 0, no_uid = 10, no_connect = 11, got_reply = 12 };

TEST(LocalSocketPeer, APeerOfAnotherUserIsClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  auto name = testing::unique_endpoint();
  auto listener = listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();

  // Forked while this process still has one thread, so the child may use the library freely.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child the server never answers must not outlive the test
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(no_uid);
    // A raw client: the library's own would refuse a server of another user.
    const auto [addr, len] = abstract_address(name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
      ::_exit(no_connect);
    char c = 'x';
    (void)::send(fd, &c, 1, MSG_NOSIGNAL);
    // The end of the stream (or a reset) and no byte: the server refused us.
    ::_exit(::recv(fd, &c, 1, 0) > 0 ? got_reply : refused);
  }

  std::optional<std::expected<LocalStream, IoError>> accepted;
  std::thread server([&] { accepted = listener->accept(); });

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status)
                                 << " (the server kept its connection open)";
  EXPECT_EQ(WEXITSTATUS(status), refused);

  // The listener still serves its own user afterwards, and it is that connection it returns.
  auto own = connect(name);
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  ASSERT_TRUE(own->write("me", 2).has_value());
  server.join();
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  char buf[2] = {};
  auto n = (*accepted)->read(buf, 2);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), std::string("me").substr(0, *n));
  EXPECT_GT(*n, 0u);
}

enum SquatterExit { heard_nothing = 0, squat_failed = 20, heard_bytes = 21, never_reached = 22 };

TEST(LocalSocketPeer, AClientRefusesAServerOfAnotherUserBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "a server of another user needs root";
  const auto name = testing::unique_endpoint();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The squatter binds the name first, as another user, and reports what the client sent.
    ::alarm(20);
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(squat_failed);
    const auto [addr, len] = abstract_address(name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(squat_failed);
    (void)::write(ready[1], "r", 1);
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) ::_exit(never_reached);
    char c = 0;
    ::_exit(::recv(conn, &c, 1, 0) > 0 ? heard_bytes : heard_nothing);
  }
  ::close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 10'000), 1) << "the squatter never bound the name";
  ::close(ready[0]);

  auto stream = connect(name);
  ASSERT_FALSE(stream.has_value()) << "connected to a server of another user";
  EXPECT_EQ(stream.error().kind, IoErrorKind::permission_denied);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), heard_nothing);
}

}  // namespace
}  // namespace kav::platform
