#include "platform/handle.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "platform/handle_probe.hpp"

namespace kav::platform {
namespace {

using testing::is_open;

// Each way a handle can leave its owner closes it once, or not at all when it is released.
TEST(OwnedHandle, ClosesExactlyOnceOrHandsOver) {
  const auto [first, second] = testing::raw_pipe();
  {
    OwnedHandle moved_from(first);
    OwnedHandle owner(std::move(moved_from));
    EXPECT_FALSE(moved_from.is_valid());
    EXPECT_EQ(owner.get(), first);
    OwnedHandle& same = owner;
    owner = std::move(same);
    EXPECT_TRUE(is_open(first));

    OwnedHandle other(second);
    other = std::move(owner);  // closes what `other` held and takes over
    EXPECT_FALSE(is_open(second));
    EXPECT_TRUE(is_open(first));
    EXPECT_EQ(other.release(), first);
    EXPECT_FALSE(other);
  }
  EXPECT_TRUE(is_open(first));  // released, so left open

  OwnedHandle last(first);
  last.reset();
  EXPECT_FALSE(is_open(first));
  EXPECT_FALSE(last);
  last.reset();  // nothing held: nothing closed
}

TEST(OwnedHandle, FailureValuesAreNotHandles) {
  EXPECT_FALSE(OwnedHandle().is_valid());
  EXPECT_FALSE(OwnedHandle(invalid_handle).is_valid());
  // Windows calls that fail give a null HANDLE; on POSIX 0 is standard input.
  OwnedHandle zero(0);
  EXPECT_EQ(zero.is_valid(), !on_windows);
  (void)zero.release();
}

}  // namespace
}  // namespace kav::platform
