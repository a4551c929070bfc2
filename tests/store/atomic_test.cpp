/*
 * Tests write_atomic, which puts new content at a target path through a temporary file, together
 * with its retry helpers retry_io and retry_backoff and the temp_path_for naming rule. Script is
 * passed to write_atomic_with as its rename and pause steps, so a test decides which rename
 * attempts fail and records the backoff chosen for each retry instead of sleeping. Each test then
 * checks the final content, the number of attempts, the pauses and a sorted folder listing. That
 * listing must hold only the target, so any temporary file left behind makes the test fail.
 */
#include "store/atomic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/file_replace.hpp"
#include "platform/process.hpp"
#include "rename_codes.hpp"
#include "support/temp_dir.hpp"

namespace kav::store {
namespace {

using std::filesystem::path;
using namespace std::chrono_literals;

// Binary mode returns the bytes exactly as stored, so content comparisons see no newline
// translation.
std::string slurp(const path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps only file names and sorts them, so comparisons do not depend on directory iteration order
// and a leftover temporary file shows up as an extra entry.
std::vector<path> listing(const path& dir) {
  std::vector<path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The error kind is always other; the OS code alone decides whether the rename counts as
// transient, as the "a code wins over the kind" case relies on.
IoError os_error(int code) { return IoError(IoErrorKind::other, "rename failed", code); }

// A rename that fails with the given errors in turn, then does the real rename; it counts its
// calls. The pause records what it was asked for and does not sleep.
struct Script {
  // Entry i scripts the call numbered i from zero; a nullopt entry in the middle lets that one
  // call go through to the real rename.
  std::vector<std::optional<IoError>> failures;  // nullopt: do the real rename
  std::optional<IoError> then;                   // after the list: fail like this for ever
  int calls = 0;
  std::vector<std::chrono::milliseconds> pauses;

  RenameOnce rename() {
    return [this](const path& from, const path& to) -> std::expected<void, IoError> {
      // calls is incremented before the checks, so it counts every attempt, including the last
      // real rename. The lambda captures this, so the Script must outlive the returned function.
      const auto i = static_cast<std::size_t>(calls++);
      if (i < failures.size() && failures[i]) return std::unexpected(*failures[i]);
      if (i >= failures.size() && then) return std::unexpected(*then);
      return platform::replace_file(from, to);
    };
  }
  // Returning 0ms keeps the test fast, while pauses still records what retry_backoff gives for
  // each attempt number, so the delays write_atomic would use can be checked.
  RetryPause pause() {
    return [this](std::uint32_t attempt) {
      pauses.push_back(retry_backoff(attempt));
      return 0ms;
    };
  }
};

TEST(WriteAtomic, ReplacesOrCreatesTheTarget) {
  kav::testing::TempDir dir;
  const path target = dir.path() / "info.json";
  ASSERT_TRUE(write_atomic(target, "first version, longer"));
  EXPECT_EQ(slurp(target), "first version, longer");
  ASSERT_TRUE(write_atomic(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  // An empty write must still leave an existing, empty file. After a longer first version, this
  // also shows the old bytes are replaced and not partly overwritten.
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(listing(dir.path()), std::vector<path>{"info.json"});
}

// No parent folder is created, and the listing is empty, so a failed write leaves no temporary
// file.
TEST(WriteAtomic, MissingFolderIsNotFoundAndCreatesNothing) {
  kav::testing::TempDir dir;
  const auto result = write_atomic(dir.path() / "absent" / "info.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
  EXPECT_TRUE(listing(dir.path()).empty());
}

// Two sharing violations and then a real rename give 3 calls. Pauses come after attempts 1 and 2,
// so they are retry_backoff(1) = 2ms and retry_backoff(2) = 4ms.
TEST(WriteAtomic, TransientRenameFailuresAreRetried) {
  kav::testing::TempDir dir;
  const path target = dir.path() / "record.toml";
  ASSERT_TRUE(write_atomic(target, "old"));
  Script script;
  script.failures = {os_error(testing::sharing_violation_code()),
                     os_error(testing::sharing_violation_code())};
  ASSERT_TRUE(write_atomic_with(target, "new", script.rename(), script.pause()));
  EXPECT_EQ(script.calls, 3);
  EXPECT_EQ(script.pauses, (std::vector{2ms, 4ms}));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(listing(dir.path()), std::vector<path>{"record.toml"});
}

TEST(WriteAtomic, RenameFailuresThatEndTheAttempts) {
  struct Case {
    const char* what;
    IoError error;
    int attempts;
  };
  // Transient failures (access denied, sharing violation, or the permission_denied kind with no
  // code) use all 10 attempts. Any other code or kind stops after the first. A code decides even
  // when the kind says permission_denied.
  const Case cases[] = {
      {"access denied for ever", os_error(testing::access_denied_code()), 10},
      {"sharing violation for ever", os_error(testing::sharing_violation_code()), 10},
      {"permission denied without a code", IoError(IoErrorKind::permission_denied, "denied"), 10},
      {"another code", os_error(testing::not_found_code()), 1},
      {"a code wins over the kind",
       IoError(IoErrorKind::permission_denied, "x", testing::not_found_code()), 1},
      {"another kind without a code", IoError(IoErrorKind::other, "odd"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kav::testing::TempDir dir;
    const path target = dir.path() / "info.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    Script script;
    script.then = c.error;
    const auto result = write_atomic_with(target, "new", script.rename(), script.pause());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(script.calls, c.attempts);
    // Pauses fall only between attempts: 10 attempts give 9 pauses, and 1 attempt gives none.
    EXPECT_EQ(script.pauses.size(), static_cast<std::size_t>(c.attempts - 1));
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<path>{"info.json"}) << "the .tmp file is removed";
  }
}

// Two threads each write their own version 100 times while this thread keeps reading. The versions
// differ in both length and letter, so a partial file or a mix of the two matches neither and
// counts as torn.
TEST(WriteAtomic, TwoWritersAndAReaderSeeWholeVersionsOnly) {
  kav::testing::TempDir dir;
  const path target = dir.path() / "info.json";
  const std::string versions[] = {std::string(4000, 'a'), std::string(3000, 'b')};
  ASSERT_TRUE(write_atomic(target, versions[0]));
  // Counts the writers still running. The reader loop ends once both have decremented it.
  std::atomic<int> writing{2};
  std::mutex mutex;
  std::vector<IoError> failures;
  std::vector<std::thread> writers;
  for (const auto& version : versions) {
    writers.emplace_back([&, version] {
      for (int i = 0; i < 100; ++i) {
        auto written = write_atomic(target, version);
        // On Windows a rename can stay blocked by the reader's open handle beyond the retries.
        if (!written && !(platform::on_windows && is_transient_rename_error(written.error()))) {
          const std::lock_guard lock(mutex);
          failures.push_back(written.error());
        }
      }
      --writing;
    });
  }
  int torn = 0;
  std::string example;
  while (writing > 0) {
    // The 1 MiB limit is far above either version's 4000 or 3000 bytes. A failed read is simply
    // skipped.
    auto text = platform::read_file(target, 1 << 20);
    if (!text || *text == versions[0] || *text == versions[1]) continue;
    // Only the first torn read is kept for the message: its first 40 characters and its size.
    if (torn++ == 0) example = text->substr(0, 40) + "... (" + std::to_string(text->size()) + ")";
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(torn, 0) << "for instance " << example;
  EXPECT_TRUE(failures.empty()) << failures.front().to_string();
  EXPECT_EQ(listing(dir.path()), std::vector<path>{"info.json"});
}

// platform::write_new_file refuses a path that already exists, whether it is a file or a symbolic
// link, with already_exists, and leaves the victim untouched.
TEST(WriteAtomic, NothingThatIsThereAlreadyIsFollowedOrOverwritten) {
  kav::testing::TempDir dir;
  const path target = dir.path() / "info.json";
  const path victim = dir.path() / "victim";
  ASSERT_TRUE(platform::write_file(victim, "keep"));
  const auto refused = [](const path& taken) {
    const auto created = platform::write_new_file(taken, "overwritten");
    ASSERT_FALSE(created) << taken;
    EXPECT_EQ(created.error().kind, IoErrorKind::already_exists) << created.error().to_string();
  };
  refused(victim);
  EXPECT_EQ(slurp(victim), "keep");

  std::error_code ec;
  // Plants a link to the victim at the temporary path temp_path_for gives the target.
  std::filesystem::create_symlink(victim, temp_path_for(target), ec);
  // Skipped where the platform or account cannot create symbolic links, so such a machine does not
  // report a failure.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  refused(temp_path_for(target));
  // Planted where the temporary file would once have gone.
  ASSERT_TRUE(write_atomic(target, "new"));
  // The victim still reads "keep", so write_atomic did not write through the planted link.
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(victim), "keep");
}

TEST(WriteAtomic, OnlyTheUserMayReadTheFile) {
  if constexpr (platform::on_windows) GTEST_SKIP() << "POSIX permissions";
  kav::testing::TempDir dir;
  const path target = dir.path() / "record.toml";
  ASSERT_TRUE(platform::write_file(target, "old"));
  ASSERT_TRUE(write_atomic(target, "new"));
  using std::filesystem::perms;
  // The mode must be exactly owner read and write; any group or other bit fails, even though the
  // earlier file came from platform::write_file.
  EXPECT_EQ(std::filesystem::status(target).permissions(), perms::owner_read | perms::owner_write);
}

TEST(RetryIo, ReturnsTheFirstSuccessAndPausesByBackoff) {
  int calls = 0;
  std::vector<std::uint32_t> attempts;
  // The operation fails on calls 1 to 3. The pause is asked for after attempts 1, 2 and 3, and the
  // fourth call's 42 is returned.
  const auto result = retry_io(
      10,
      [&]() -> std::expected<int, IoError> {
        if (++calls < 4) return std::unexpected(IoError(IoErrorKind::permission_denied, "busy"));
        return 42;
      },
      [&](std::uint32_t attempt) {
        attempts.push_back(attempt);
        return 0ms;
      });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3}));

  std::vector<std::chrono::milliseconds> backoff;
  // The backoff grows by 2ms per attempt and is capped at 50ms. Attempt 25 already hits the cap,
  // and an attempt near the uint32 limit still gives 50ms.
  for (std::uint32_t k = 1; k <= 10; ++k) backoff.push_back(retry_backoff(k));
  EXPECT_EQ(backoff, (std::vector{2ms, 4ms, 6ms, 8ms, 10ms, 12ms, 14ms, 16ms, 18ms, 20ms}));
  EXPECT_EQ(retry_backoff(25), 50ms);
  EXPECT_EQ(retry_backoff(4000000000u), 50ms);
}

// A name component that is not valid Unicode on this platform.
template <class Char = path::value_type>
path invalid_name() {
  // path::value_type picks the branch: char on POSIX-style paths, a wide character type on
  // Windows. Either way the string goes into path in its native form, without conversion.
  if constexpr (std::is_same_v<Char, char>) {
    return path(std::string("bad\xFF"));
  } else {
    return path(std::basic_string<Char>{Char('b'), Char(0xD800)});
  }
}

// temp_path_for adds ".tmp", or ".<tag>.tmp" when a tag is given, to the file name.
TEST(WriteAtomic, TemporaryPaths) {
  const path dir = path("some") / "dir";
  EXPECT_EQ(temp_path_for(dir / "info.json"), dir / "info.json.tmp");
  EXPECT_EQ(temp_path_for(path("info.json")), path("info.json.tmp"));
  // A file name that is not Unicode is not extended. The temporary name becomes "epoch.tmp" in the
  // same folder.
  EXPECT_EQ(temp_path_for(dir / invalid_name()), dir / "epoch.tmp");
  // A trailing ".." is not a file name, so the temporary file goes inside that path instead of
  // renaming it; a root path does the same.
  EXPECT_EQ(temp_path_for(dir / ".."), dir / ".." / "epoch.tmp");
  const path root = std::filesystem::temp_directory_path().root_path();
  EXPECT_EQ(temp_path_for(root), root / "epoch.tmp");
  EXPECT_EQ(temp_path_for(dir / "info.json", "0a1b"), dir / "info.json.0a1b.tmp");
  EXPECT_EQ(temp_path_for(dir / invalid_name(), "0a1b"), dir / "epoch.0a1b.tmp");
}

TEST(WriteAtomic, TargetWithANameThatIsNotUnicode) {
  kav::testing::TempDir dir;
  const path target = dir.path() / invalid_name();
  if (!platform::write_file(target, "probe")) {
    GTEST_SKIP() << "this file system refuses names that are not valid Unicode (Wine does)";
  }
  ASSERT_TRUE(write_atomic(target, "content"));
  EXPECT_EQ(slurp(target), "content");
  // The target's name is not Unicode, so by TemporaryPaths the temporary file falls back to
  // epoch.tmp. Its absence after success shows that temporary file was not left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "epoch.tmp"));
}

}  // namespace
}  // namespace kav::store
