/*
 * Registers the two peer-user tests on Windows as skipped, each with its reason, under the same
 * names as the POSIX tests, which there run only as root.
 */
#include <gtest/gtest.h>

namespace {

TEST(LocalSocketPeer, APeerOfAnotherUserIsClosedWithoutAReply) {
  GTEST_SKIP() << "a pipe client of another user needs a second account and a logon, which a "
                  "test cannot create; the pipe's access list admits the current user alone";
}

TEST(LocalSocketPeer, AClientRefusesAServerOfAnotherUserBeforeWriting) {
  GTEST_SKIP() << "a pipe server of another user needs a second account and a logon, which a "
                  "test cannot create; connect compares the server process's user with ours";
}

}  // namespace
