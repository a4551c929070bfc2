#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file_replace.hpp"

namespace kav::platform {
namespace {

// Windows's 5 and 32 are EIO and EPIPE here, which must not be retried.
TEST(ReplaceCodes, TransientOnPosix) {
  for (int code : {EACCES, EPERM, EBUSY}) EXPECT_TRUE(is_transient_replace_code(code)) << code;
  for (int code : {5, 32, ENOENT, EXDEV, ENOSPC, EISDIR}) {
    EXPECT_FALSE(is_transient_replace_code(code)) << code;
  }
}

}  // namespace
}  // namespace kav::platform
