// The same-user rule needs a peer of another user: a child process that drops to another uid.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/endpoint_names.hpp"
#include "platform/local_socket.hpp"

namespace kav::platform {
namespace {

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
    auto stream = connect(name);
    if (!stream) ::_exit(no_connect);
    char c = 'x';
    (void)stream->write(&c, 1);
    auto n = stream->read(&c, 1);
    // The end of the stream (or a reset) and no byte: the server refused us.
    ::_exit(n && *n > 0 ? got_reply : refused);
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

}  // namespace
}  // namespace kav::platform
