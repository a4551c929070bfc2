#include "store/text_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/fifos.hpp"
#include "support/temp_dir.hpp"

namespace kav::store {
namespace {

// Whether a descriptor of this process is open on `target`.
bool descriptor_on(const std::filesystem::path& target) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) == target) return true;
  }
  return false;
}

// A reader that waited in a FIFO for a writer would also keep its descriptor open all that time,
// for every child started meanwhile to inherit.
TEST(ReadTextFile, AFifoIsNeitherWaitedOnNorHeld) {
  kav::testing::TempDir dir;
  const auto fifo = std::filesystem::canonical(dir.path()) / "fifo";
  if (!kav::testing::make_fifo(fifo))
    GTEST_SKIP() << "FIFOs are POSIX only: a Windows pipe is never an entry of a folder";
  std::optional<std::string> text = "unread";
  EXPECT_TRUE(kav::testing::ends_within(std::chrono::seconds(20), {fifo},
                                        [&] { text = read_text_file(fifo); }));
  EXPECT_EQ(text, std::nullopt);
  EXPECT_FALSE(descriptor_on(fifo));
}

}  // namespace
}  // namespace kav::store
