#include "platform/env.hpp"

#include <gtest/gtest.h>

namespace kav::platform {
namespace {

constexpr std::string_view kName = "KAV_ENV_TEST_VALUE";

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)unset_env(kName); }
};

TEST_F(EnvTest, SetReadAndUnset) {
  ASSERT_TRUE(unset_env(kName));
  EXPECT_EQ(get_env(kName), std::unexpected(EnvError{}));

  ASSERT_TRUE(set_env(kName, "C:\\Users\\caf\xC3\xA9"));
  EXPECT_EQ(get_env(kName), "C:\\Users\\caf\xC3\xA9");

  // Present but empty is a value, not absence.
  ASSERT_TRUE(set_env(kName, ""));
  EXPECT_EQ(get_env(kName), "");

  ASSERT_TRUE(unset_env(kName));
  EXPECT_FALSE(get_env(kName).has_value());
  EXPECT_TRUE(unset_env(kName)) << "unsetting an absent variable is not an error";
}

TEST_F(EnvTest, LongValuesAreReadWhole) {
  const std::string value(5000, 'x');
  ASSERT_TRUE(set_env(kName, value));
  EXPECT_EQ(get_env(kName), value);
}

TEST_F(EnvTest, ValueThatIsNotUnicode) {
  // A lone surrogate: invalid UTF-8 bytes on POSIX, an unpaired UTF-16 unit on Windows.
  ASSERT_TRUE(set_env(kName, "a\xED\xA0\x80"));
  const auto value = get_env(kName);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, EnvError::Kind::not_unicode);
  EXPECT_TRUE(value.error().to_string().starts_with("NotUnicode(\"a\\"))
      << value.error().to_string();
  EXPECT_TRUE(value.error().to_string().ends_with("\")"));
}

TEST_F(EnvTest, BadNamesAreRefused) {
  EXPECT_FALSE(set_env("", "x"));
  EXPECT_FALSE(set_env("A=B", "x"));
  EXPECT_FALSE(get_env("A=B").has_value());
  EXPECT_EQ(EnvError{}.to_string(), "NotPresent");
}

}  // namespace
}  // namespace kav::platform
