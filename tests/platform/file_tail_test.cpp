/*
 * Tests read_file_tail, which returns up to max_bytes from the end of a file together with a flag
 * saying whether those bytes are the whole file. The third argument is a size limit on the file
 * itself. Files over that limit, missing paths, folders, FIFOs and sockets are all refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/file_replace.hpp"
#include "support/fifos.hpp"
#include "support/socket_files.hpp"
#include "support/temp_dir.hpp"

namespace kav::platform {
namespace {

TEST(FileTail, TheLastBytesAndWhetherTheyAreAll) {
  kav::testing::TempDir dir;
  const auto file = dir.path() / "log";
  struct Case {
    std::string content;
    std::size_t max_bytes;
    std::string bytes;
    bool whole;
  };
  // "abcdef" with 4 gives "cdef", which is not whole. A max of 0 on a non-empty file gives nothing
  // and is still not whole, while an empty file is whole.
  const std::vector<Case> cases = {
      {"abcdef", 4, "cdef", false},    {"abcdef", 6, "abcdef", true},
      {"abcdef", 100, "abcdef", true}, {"", 4, "", true},
      {"abcdef", 0, "", false},
  };
  for (const auto& c : cases) {
    // The temporary stream truncates the file and closes at the end of the statement, before the
    // read that follows.
    std::ofstream(file, std::ios::binary) << c.content;
    const auto tail = read_file_tail(file, c.max_bytes, 1 << 20);
    ASSERT_TRUE(tail) << c.content << " " << c.max_bytes;
    EXPECT_EQ(tail->bytes, c.bytes) << c.content << " " << c.max_bytes;
    EXPECT_EQ(tail->whole, c.whole) << c.content << " " << c.max_bytes;
  }
}

TEST(FileTail, RefusesWhatItMustNotRead) {
  kav::testing::TempDir dir;
  std::ofstream(dir.path() / "big", std::ios::binary) << "abcdef";
  // The 6-byte file exceeds the size limit of 5, so it is refused as invalid_data even though only
  // 2 bytes are asked for.
  const auto big = read_file_tail(dir.path() / "big", 2, 5);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IoErrorKind::invalid_data);
  EXPECT_FALSE(read_file_tail(dir.path() / "missing", 2, 5));
  EXPECT_FALSE(read_file_tail(dir.path(), 2, 5)) << "a folder";
  // A FIFO without a writer: opened without waiting for one, and refused; a socket likewise.
  std::vector<std::filesystem::path> special;
  if (kav::testing::make_fifo(dir.path() / "fifo")) special.push_back(dir.path() / "fifo");
  if (kav::testing::make_socket_file(dir.path() / "socket"))
    special.push_back(dir.path() / "socket");
  for (const auto& path : special) {
    const auto refused = read_file_tail(path, 2, 5);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_input) << refused.error().to_string();
  }
}

}  // namespace
}  // namespace kav::platform
