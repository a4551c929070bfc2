/*
 * Exercises set_env, get_env and unset_env on one variable. An absent variable reads as a default
 * EnvError, which prints as NotPresent, while an empty value reads as a value. Long values come
 * back whole, a value that is not valid Unicode gives a not_unicode error, and bad names are
 * refused.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

namespace kav::platform {
namespace {

constexpr std::string_view variable_name = "KAV_ENV_TEST_VALUE";

class EnvTest : public ::testing::Test {
 protected:
  // Unsetting in TearDown keeps a failed test from leaving the variable set for the next one.
  void TearDown() override { (void)unset_env(variable_name); }
};

TEST_F(EnvTest, SetReadAndUnset) {
  ASSERT_TRUE(unset_env(variable_name));
  EXPECT_EQ(get_env(variable_name), std::unexpected(EnvError{}));

  ASSERT_TRUE(set_env(variable_name, "C:\\Users\\caf\xC3\xA9"));
  EXPECT_EQ(get_env(variable_name), "C:\\Users\\caf\xC3\xA9");

  // Present but empty is a value, not absence.
  ASSERT_TRUE(set_env(variable_name, ""));
  EXPECT_EQ(get_env(variable_name), "");

  ASSERT_TRUE(unset_env(variable_name));
  EXPECT_FALSE(get_env(variable_name).has_value());
  EXPECT_TRUE(unset_env(variable_name)) << "unsetting an absent variable is not an error";
}

TEST_F(EnvTest, LongValuesAreReadWhole) {
  const std::string value(5000, 'x');
  ASSERT_TRUE(set_env(variable_name, value));
  EXPECT_EQ(get_env(variable_name), value);
}

TEST_F(EnvTest, ValueThatIsNotUnicode) {
  // A lone surrogate: invalid UTF-8 bytes on POSIX, an unpaired UTF-16 unit on Windows.
  ASSERT_TRUE(set_env(variable_name, "a\xED\xA0\x80"));
  const auto value = get_env(variable_name);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, EnvError::Kind::not_unicode);
  // Only the start and end of the error text are checked, leaving the escaped form of the invalid
  // part open.
  EXPECT_TRUE(value.error().to_string().starts_with("NotUnicode(\"a\\"))
      << value.error().to_string();
  EXPECT_TRUE(value.error().to_string().ends_with("\")"));
}

TEST_F(EnvTest, BadNamesAreRefused) {
  EXPECT_FALSE(set_env("", "x"));
  // A name holding '=' is refused by both set_env and get_env, as is an empty name.
  EXPECT_FALSE(set_env("A=B", "x"));
  EXPECT_FALSE(get_env("A=B").has_value());
  EXPECT_EQ(EnvError{}.to_string(), "NotPresent");
}

}  // namespace
}  // namespace kav::platform
