#include <gtest/gtest.h>

#include "platform/file_replace.hpp"

namespace kav::platform {
namespace {

TEST(ReplaceCodes, TransientOnWindows) {
  // Access denied and sharing violation: another process holds the file for a moment.
  for (int code : {5, 32}) EXPECT_TRUE(is_transient_replace_code(code)) << code;
  for (int code : {2, 3, 17, 80, 183}) EXPECT_FALSE(is_transient_replace_code(code)) << code;
}

}  // namespace
}  // namespace kav::platform
