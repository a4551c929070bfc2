/*
 * Checks that TempDir::create makes a new, empty folder whose name starts with the given prefix,
 * owner-only on POSIX, and that destroying the owner removes the folder with everything inside.
 * Moving a TempDir hands the removal over, so only the last owner removes it. make_unique_dir
 * reports a parent that does not exist as not_found.
 */
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "platform/process.hpp"

namespace kav::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, FreshEmptyFoldersRemovedWithTheirContents) {
  fs::path first_path;
  {
    auto first = TempDir::create("kav-temp-test-");
    auto second = TempDir::create("kav-temp-test-");
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    first_path = first->path();
    EXPECT_NE(first_path, second->path());
    EXPECT_TRUE(first_path.filename().string().starts_with("kav-temp-test-"));
    EXPECT_TRUE(fs::is_directory(first_path));
    EXPECT_TRUE(fs::is_empty(first_path));
    if constexpr (!on_windows) {
      EXPECT_EQ(fs::status(first_path).permissions(), fs::perms::owner_all);
    }
    // Nested folders and a file make the removal recursive, not just the removal of an empty
    // folder.
    fs::create_directories(first_path / "a" / "b");
    std::ofstream(first_path / "a" / "b" / "f.txt") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
}

TEST(TempDirTest, OwnershipMovesAndUnwindingRemoves) {
  fs::path path;
  std::optional<TempDir> kept;
  {
    auto made = TempDir::create("kav-temp-test-");
    ASSERT_TRUE(made);
    path = made->path();
    // Moving into the optional leaves `made` moved-from, and its destructor at the end of this
    // scope must not remove the folder.
    kept.emplace(std::move(*made));
  }
  EXPECT_TRUE(fs::is_directory(path)) << "a moved-from folder must not remove the moved one";

  try {
    TempDir owned = std::move(*kept);
    kept.reset();
    EXPECT_TRUE(fs::is_directory(path));
    // The throw unwinds `owned`, whose destructor removes the folder before the handler runs.
    throw std::runtime_error("fail");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, MissingParentIsAnError) {
  auto parent = TempDir::create("kav-temp-test-");
  ASSERT_TRUE(parent);
  // The parent exists but its "absent" child was never created, so the failure comes from the
  // missing parent.
  const auto made = make_unique_dir(parent->path() / "absent", "x-");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, IoErrorKind::not_found) << made.error().to_string();
}

}  // namespace
}  // namespace kav::platform
