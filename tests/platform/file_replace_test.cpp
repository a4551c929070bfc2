#include "platform/file_replace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace kav::platform {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileReplace, WriteCreatesAndTruncates) {
  kav::testing::TempDir dir;
  const auto file = dir.path() / "f.txt";
  ASSERT_TRUE(write_file(file, "a longer first content"));
  ASSERT_TRUE(write_file(file, std::string_view("x\0y", 3)));
  EXPECT_EQ(slurp(file), std::string("x\0y", 3));
}

TEST(FileReplace, WriteIntoMissingFolderIsNotFound) {
  kav::testing::TempDir dir;
  const auto result = write_file(dir.path() / "missing" / "f.txt", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
  EXPECT_TRUE(result.error().os_code.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(FileReplace, ReplaceOverwritesTheTarget) {
  kav::testing::TempDir dir;
  const auto from = dir.path() / "new";
  const auto to = dir.path() / "target";
  ASSERT_TRUE(write_file(to, "old"));
  ASSERT_TRUE(write_file(from, "new"));
  ASSERT_TRUE(replace_file(from, to));
  EXPECT_EQ(slurp(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
}

TEST(FileReplace, ReplaceReportsTheOsCode) {
  kav::testing::TempDir dir;
  const auto result = replace_file(dir.path() / "absent", dir.path() / "target");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
  ASSERT_TRUE(result.error().os_code.has_value());
  EXPECT_FALSE(is_transient_replace_code(*result.error().os_code));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

TEST(FileReplace, CopyReplacesTheTargetAndNeverTruncatesTheSource) {
  kav::testing::TempDir dir;
  const auto from = dir.path() / "from";
  const auto to = dir.path() / "to";
  ASSERT_TRUE(write_file(from, std::string(100000, 'x')));
  ASSERT_TRUE(write_file(to, "a longer old content than nothing"));
  ASSERT_TRUE(platform::copy_file(from, to));
  EXPECT_EQ(slurp(to), std::string(100000, 'x'));
  EXPECT_FALSE(platform::copy_file(from, from));
  EXPECT_EQ(slurp(from), std::string(100000, 'x'));
  const auto missing = platform::copy_file(dir.path() / "absent", to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

}  // namespace
}  // namespace kav::platform
