/*
 * Tests the platform file helpers, each test in its own temporary folder. It checks that writing
 * creates or truncates a file, that reading and copying stop at a byte limit, that anything not a
 * regular file is refused by name before a byte is read, that a replace moves the new file over
 * its target, and that private folders are created along with their parents. read_bounded is
 * driven directly with an in-memory reader lambda, so a file that grew or shrank after its size
 * was taken can be simulated. Failures are checked by IoErrorKind and, where the text is fixed, by
 * the exact message.
 */
#include "platform/file_replace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/handle.hpp"
#include "support/fifos.hpp"
#include "support/socket_files.hpp"
#include "support/temp_dir.hpp"

namespace kav::platform {
namespace {

// Reads the file back through standard streams rather than read_file, so the write checks do not
// depend on the reader under test; binary mode keeps NUL bytes and line endings as they are.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileReplace, WriteCreatesAndTruncates) {
  kav::testing::TempDir dir;
  const auto file = dir.path() / "f.txt";
  // The long first content followed by a 3-byte second one shows truncation: the file ends up
  // exactly 3 bytes, with nothing of the old text left behind.
  ASSERT_TRUE(write_file(file, "a longer first content"));
  // The explicit length 3 keeps the embedded NUL, which a plain const char* would stop at.
  ASSERT_TRUE(write_file(file, std::string_view("x\0y", 3)));
  EXPECT_EQ(slurp(file), std::string("x\0y", 3));
}

TEST(FileReplace, WriteIntoMissingFolderIsNotFound) {
  kav::testing::TempDir dir;
  // The parent folder is absent, so the write must fail rather than create it; the OS code and the
  // missing folder are both checked.
  const auto result = write_file(dir.path() / "missing" / "f.txt", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
  EXPECT_TRUE(result.error().os_code.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(FileRead, ReadsWholeFilesWithinTheLimit) {
  kav::testing::TempDir dir;
  const auto file = dir.path() / "f.bin";
  ASSERT_TRUE(write_file(file, std::string_view("a\0b", 3)));
  // A limit equal to the size is allowed: 3 bytes under a limit of 3, and an empty file under a
  // limit of 0.
  EXPECT_EQ(read_file(file, 3), std::string("a\0b", 3));
  ASSERT_TRUE(write_file(dir.path() / "empty", ""));
  EXPECT_EQ(read_file(dir.path() / "empty", 0), "");

  // The same 3 bytes under a limit of 2 are refused as invalid_data, not cut short.
  auto too_large = read_file(file, 2);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, IoErrorKind::invalid_data);

  auto missing = read_file(dir.path() / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  // A folder fails too, although its error kind is not checked here.
  EXPECT_FALSE(read_file(dir.path(), 10));  // a folder
}

TEST(FileRead, AStreamLongerThanItsSizeHintStillStopsAtTheLimit) {
  // A file that grows while it is read: its size said 2, it holds 100.
  const std::string data(100, 'x');
  std::size_t at = 0;
  // Serves data from offset `at` and returns min(count, bytes left), which is 0 once all 100 bytes
  // are given; the arguments to read_bounded are the size hint, the byte limit, a callable naming
  // the source for messages, this reader, and the regular-file flag.
  auto from_data = [&](char* out, std::size_t count) -> std::expected<std::size_t, IoError> {
    const std::size_t n = std::min(count, data.size() - at);
    std::copy_n(data.data() + at, n, out);
    at += n;
    return n;
  };
  auto named = [] { return std::string("s"); };
  // A hint of 2 does not cap the read: under a limit of 100, all 100 bytes come back.
  EXPECT_EQ(read_bounded(2, 100, named, from_data, false), data);
  // Rewinds the reader so the second call sees the same 100 bytes.
  at = 0;
  // With 100 bytes on offer and a limit of 99, the call is refused with the name from `named` in
  // its message.
  auto cut = read_bounded(2, 99, named, from_data, false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(cut.error().message, "s is larger than 99 bytes");
  EXPECT_LE(at, 100u);
}

TEST(FileRead, ARegularFileEndsAtItsFirstShortRead) {
  // Whatever its size said (it grew, it is exact, it shrank) and however little each read gives,
  // the content comes back, and a regular file of the size it said needs no read that finds
  // nothing.
  const std::string data(100, 'x');
  // The hints 2, 100 and 150 are a file that grew, one of exact size and one that shrank, all
  // measured against the 100 bytes actually served.
  for (const std::uint64_t hint : {2u, 100u, 150u}) {
    // A cap of 30 forces several short reads (30, 30, 30, 10); a cap of 1000 lets a single read
    // take everything.
    for (const std::size_t most_per_read : {std::size_t{30}, std::size_t{1000}}) {
      for (const bool regular : {false, true}) {
        std::size_t at = 0;
        // Counts calls, so the exact-size case below can show that no extra read is made just to
        // find the end.
        int reads = 0;
        auto from_data = [&](char* out, std::size_t count) -> std::expected<std::size_t, IoError> {
          ++reads;
          const std::size_t n = std::min({count, data.size() - at, most_per_read});
          std::copy_n(data.data() + at, n, out);
          at += n;
          return n;
        };
        auto named = [] { return std::string("s"); };
        SCOPED_TRACE(::testing::Message()
                     << "hint " << hint << " per read " << most_per_read << " regular " << regular);
        const auto got = read_bounded(hint, 200, named, from_data, regular);
        ASSERT_TRUE(got);
        // Selects the only cases where a regular file may stop early: a hint below 100 together
        // with a cap below 100. Every other combination, including a regular file whose hint of
        // 150 exceeds its content, must give back all 100 bytes.
        if (regular && hint < data.size() && most_per_read < data.size()) {
          // Grown since its size was taken and given in pieces: at least what it held then.
          EXPECT_TRUE(data.starts_with(*got));
          EXPECT_GE(got->size(), hint);
        } else {
          EXPECT_EQ(*got, data);
        }
        // Hint 100 with a cap above 100: the first read returns all 100 bytes, and a regular file
        // of that size must not be read again.
        if (regular && hint == 100 && most_per_read > 100) {
          EXPECT_EQ(reads, 1);
        }
      }
    }
  }
  // The same limit rule on a real 5000-byte file: a limit of exactly 5000 passes, 4999 fails, and
  // the message quotes the path.
  kav::testing::TempDir dir;
  const std::string text(5000, 'y');
  ASSERT_TRUE(write_file(dir.path() / "f", text));
  EXPECT_EQ(read_file(dir.path() / "f", 5000), text);
  auto cut = read_file(dir.path() / "f", 4999);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "'" + (dir.path() / "f").string() + "' is larger than 4999 bytes");
}

// What is not a regular file is refused at once, by name and without a byte read: a FIFO would
// keep the reader waiting for a writer, a device would feed it without end, a socket cannot be
// opened at all.
TEST(FileRead, WhatIsNotARegularFileIsRefusedAtOnce) {
  kav::testing::TempDir dir;
  struct Case {
    std::string what;
    std::filesystem::path path;
    std::string type;
  };
  // Only the kinds this platform can make are added, so on some platforms the list may hold just
  // the NUL device, or nothing.
  std::vector<Case> cases;
  std::vector<std::filesystem::path> fifos;
  if (kav::testing::make_fifo(dir.path() / "fifo")) {
    fifos.push_back(dir.path() / "fifo");
    cases.push_back({"a FIFO", dir.path() / "fifo", "a FIFO"});
    // Links are followed: the expected type is the target's, not a link.
    std::filesystem::create_symlink(dir.path() / "fifo", dir.path() / "to-fifo");
    cases.push_back({"a link to a FIFO", dir.path() / "to-fifo", "a FIFO"});
    // Added only inside the FIFO branch, so it runs only where make_fifo succeeds.
    std::filesystem::create_symlink("/dev/zero", dir.path() / "to-zero");
    cases.push_back({"a link to /dev/zero", dir.path() / "to-zero", "a character device"});
  }
  if (kav::testing::make_socket_file(dir.path() / "socket")) {
    cases.push_back({"a socket", dir.path() / "socket", "a socket"});
    std::filesystem::create_symlink(dir.path() / "socket", dir.path() / "to-socket");
    cases.push_back({"a link to a socket", dir.path() / "to-socket", "a socket"});
  }
  // on_windows is decided at compile time, so NUL is tried only there.
  if constexpr (on_windows) cases.push_back({"the NUL device", "NUL", "a character device"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both results start as successes, so the ASSERT_FALSE checks below prove that each call ran
    // and failed.
    std::expected<std::string, IoError> read = "";
    std::expected<std::uint64_t, IoError> copied = 0;
    const auto copy = dir.path() / "copy";
    // Both calls run inside the timed lambda, so a blocking open in either one shows up as in_time
    // being false.
    const bool in_time = kav::testing::ends_within(std::chrono::seconds(20), fifos, [&] {
      // A limit of 1 << 20 (1048576 bytes) is far above anything here, so the size limit cannot be
      // the reason for the refusal.
      read = read_file(c.path, 1 << 20);
      copied = platform::copy_file(c.path, copy);
    });
    EXPECT_TRUE(in_time) << "waited on it";
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoErrorKind::invalid_input);
    const std::string name = "'" + c.path.string() + "'";
    EXPECT_EQ(read.error().message, "cannot read " + name + ": " + c.type + ", not a regular file");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(copied.error().message, "cannot copy " + name + " to '" + copy.string() +
                                          "': " + c.type + ", not a regular file");
    // A refused copy must not leave a target file behind.
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
}

TEST(FileReplace, ReplaceOverwritesTheTarget) {
  kav::testing::TempDir dir;
  const auto from = dir.path() / "new";
  const auto to = dir.path() / "target";
  ASSERT_TRUE(write_file(to, "old"));
  ASSERT_TRUE(write_file(from, "new"));
  // A replace moves rather than copies: afterwards the target holds "new" and the source is gone.
  ASSERT_TRUE(replace_file(from, to));
  EXPECT_EQ(slurp(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
}

TEST(FileReplace, ReplaceReportsTheOsCode) {
  kav::testing::TempDir dir;
  // The source is missing: the error is not_found with an OS code, that code is not treated as
  // transient, and no target appears.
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
  // 100000 bytes, so the copy cannot be done in one small buffer.
  ASSERT_TRUE(write_file(from, std::string(100000, 'x')));
  ASSERT_TRUE(write_file(to, "a longer old content than nothing"));
  ASSERT_TRUE(platform::copy_file(from, to));
  EXPECT_EQ(slurp(to), std::string(100000, 'x'));
  // Copying a file onto itself is refused, and the source keeps all 100000 bytes.
  EXPECT_FALSE(platform::copy_file(from, from));
  EXPECT_EQ(slurp(from), std::string(100000, 'x'));
  const auto missing = platform::copy_file(dir.path() / "absent", to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
}

TEST(FileReplace, CopyStopsAtItsLimit) {
  kav::testing::TempDir dir;
  const auto from = dir.path() / "from";
  const auto to = dir.path() / "to";
  ASSERT_TRUE(write_file(from, "0123456789"));
  // On success the result is the number of bytes copied, here 10 under a limit of 10.
  EXPECT_EQ(platform::copy_file(from, to, 10), 10u);
  EXPECT_EQ(slurp(to), "0123456789");
  // One byte over the limit fails with invalid_data and a message naming both paths.
  auto over = platform::copy_file(from, to, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(over.error().message,
            "cannot copy '" + from.string() + "' to '" + to.string() + "': more than 9 bytes");

  // A file that says it is empty and then gives more (as /proc files do) is counted as read.
  if (on_windows || !std::filesystem::exists("/proc/self/status")) return;
  // This /proc file reports a size of 0 yet has content; under a limit of 9 the copy still fails,
  // and at most 9 bytes reach the target.
  ASSERT_EQ(std::filesystem::file_size("/proc/self/status"), 0u);
  over = platform::copy_file("/proc/self/status", to, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IoErrorKind::invalid_data);
  EXPECT_LE(std::filesystem::file_size(to), 9u);
}

TEST(PrivateFolders, CreatesMissingParentsAndTakesAFolderAlreadyThere) {
  kav::testing::TempDir dir;
  const auto folder = dir.path() / "a" / "b" / "c";
  // Once fresh, then there already; a trailing separator names the same folder.
  for (const auto& path : {folder / "", folder, folder / ""}) {
    SCOPED_TRACE(path.string());
    const auto made = create_private_folders(path);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
  ASSERT_TRUE(write_file(dir.path() / "file", "x"));
  // A regular file where the folder should be is refused, as is a path beneath that file, and the
  // file keeps its content "x".
  EXPECT_FALSE(create_private_folders(dir.path() / "file"));
  EXPECT_FALSE(create_private_folders(dir.path() / "file" / "sub"));
  EXPECT_EQ(slurp(dir.path() / "file"), "x");
}

}  // namespace
}  // namespace kav::platform
