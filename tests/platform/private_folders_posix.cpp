// Folders made the user's alone: whether or not the user may read them, and never through a link.
// Root may read any folder whatever its mode, which hides a folder the user cannot read: run as
// root, the cases for an ordinary user run in a child that becomes one. Root's override would hide
// a concurrent call's folder that is not yet writable, too.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_replace.hpp"
#include "support/temp_dir.hpp"

namespace kav::platform {
namespace {

constexpr uid_t nobody = 65534;

std::string mode_text_of(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string mode_text(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  return mode_text_of(info.st_mode);
}

struct ModeCase {
  const char* what;
  mode_t umask;
  std::optional<mode_t> before;  // the folder's mode beforehand; none: made fresh, parent too
};

const ModeCase mode_cases[] = {
    {"a fresh folder and its parent under umask 0477", 0477, std::nullopt},
    {"the user's folder at 0755", 022, 0755},
    {"the user's folder at 0300", 022, 0300},
    {"the user's folder at 0000", 022, 0000},
};

// Runs the mode cases in `home`, a folder of the user's; what went wrong, a line per fault.
std::string mode_faults(const std::filesystem::path& home) {
  std::string faults;
  int n = 0;
  for (const auto& c : mode_cases) {
    const auto parent = home / std::to_string(n++);
    const auto folder = parent / "folder";
    if (c.before) {
      if (::mkdir(parent.c_str(), 0700) != 0 || ::mkdir(folder.c_str(), 0700) != 0 ||
          ::chmod(folder.c_str(), *c.before) != 0) {
        faults += std::string(c.what) + ": cannot set it up\n";
        continue;
      }
    }
    const mode_t old_umask = ::umask(c.umask);
    const auto made = create_private_folders(folder);
    ::umask(old_umask);
    if (!made) faults += std::string(c.what) + ": " + made.error().to_string() + "\n";
    for (const auto& path : {parent, folder}) {
      if (const auto mode = mode_text(path); mode != "0700") {
        faults += std::string(c.what) + ": " + path.string() + " is " + mode + "\n";
      }
    }
    ::chmod(folder.c_str(), 0700);  // so that the temporary folder can be removed
  }
  return faults;
}

// Folders the user locked, each asked for a folder below it: the call fails naming the locked
// folder, which keeps its mode, and makes nothing.
std::string locked_faults(const std::filesystem::path& home) {
  const struct {
    const char* locked;
    mode_t mode;
    const char* asked;
  } cases[] = {
      {"ro", 0500, "ro/sub"},
      {"zero", 0000, "zero/a/b"},
      {"deep/keep", 0500, "deep/keep/sub"},
  };
  std::string faults;
  for (const auto& c : cases) {
    const auto locked = home / c.locked;
    std::error_code ec;
    std::filesystem::create_directories(locked, ec);
    if (ec || ::chmod(locked.c_str(), c.mode) != 0) {
      faults += std::string(c.locked) + ": cannot set it up\n";
      continue;
    }
    const auto asked = home / c.asked;
    const auto made = create_private_folders(asked);
    const std::string named = "cannot make a folder in '" + locked.string() + "'";
    if (made) {
      faults += std::string(c.asked) + ": made\n";
    } else if (made.error().kind != IoErrorKind::permission_denied ||
               made.error().message.find(named) == std::string::npos) {
      faults += std::string(c.asked) + ": " + made.error().to_string() + "\n";
    }
    if (const auto mode = mode_text(locked); mode != mode_text_of(c.mode)) {
      faults += std::string(c.locked) + " became " + mode + "\n";
    }
    ::chmod(locked.c_str(), 0700);
    if (!std::filesystem::is_empty(locked, ec)) faults += std::string(c.locked) + " is not empty\n";
  }
  return faults;
}

// Two calls under one fresh parent at once, under a umask that takes the user's own bits: the
// call that makes a shared parent leaves it, for a moment, without the bits the other needs to
// make its own folder there.
std::string concurrent_faults(const std::filesystem::path& home) {
  constexpr int rounds = 300;
  const char* const leaves[] = {"y1", "y2"};
  struct Failures {
    int count = 0;
    std::string first;
  } failures[2];
  // Both calls of a round start together, spinning: a thread woken from a wait, or one that
  // gave its processor away, comes too late to find the other call's parent in the making.
  std::atomic<int> arrived = 0;
  const auto make = [&](int which) {
    for (int n = 0; n < rounds; ++n) {
      arrived.fetch_add(1);
      while (arrived.load() < 2 * (n + 1)) {
      }
      const auto made =
          create_private_folders(home / ("r" + std::to_string(n)) / "x" / leaves[which]);
      if (!made && failures[which].count++ == 0) failures[which].first = made.error().to_string();
    }
  };
  const mode_t old_umask = ::umask(0277);
  {
    std::jthread first(make, 0);
    std::jthread second(make, 1);
  }
  ::umask(old_umask);

  std::string faults;
  if (const int failed = failures[0].count + failures[1].count; failed != 0) {
    faults += std::to_string(failed) + " of " + std::to_string(2 * rounds) +
              " calls failed, one with " + (failures[0].count ? failures[0] : failures[1]).first +
              "\n";
  }
  int wrong = 0;
  std::string first_wrong;
  for (int n = 0; n < rounds; ++n) {
    const auto parent = home / ("r" + std::to_string(n));
    for (const auto& path :
         {parent, parent / "x", parent / "x" / leaves[0], parent / "x" / leaves[1]}) {
      if (const auto mode = mode_text(path); mode != "0700" && wrong++ == 0) {
        first_wrong = path.string() + " is " + mode;
      }
      ::chmod(path.c_str(), 0700);  // so that what lies below can be seen, and removed
    }
  }
  if (wrong != 0) {
    faults += std::to_string(wrong) + " folders not 0700, one: " + first_wrong + "\n";
  }
  // Nothing but the folders asked for is left behind.
  int others = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name != "x" && name != leaves[0] && name != leaves[1] && name.front() != 'r') ++others;
  }
  if (ec || others != 0) {
    faults += std::to_string(others) + " other entries left (" + ec.message() + ")\n";
  }
  return faults;
}

enum ChildExit { reported = 0, no_user = 10, no_report = 11 };

struct UserRun {
  bool became_user = false;
  std::string faults;
};

// Runs `faults` on a home folder in `dir` as an ordinary user: this process when it is not root,
// else a child that becomes `nobody`.
void run_as_ordinary_user(const kav::testing::TempDir& dir,
                          std::string (*faults)(const std::filesystem::path&), UserRun& run) {
  const auto home = dir.path() / "home";
  ASSERT_TRUE(std::filesystem::create_directory(home));
  if (::geteuid() != 0) {
    run.became_user = true;
    run.faults = faults(home);
    return;
  }
  // The child reaches its home through the temporary folder, which stays root's.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

  // Forked while this process still has one thread, so the child may use the library freely.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // which also bounds the parent's read of the report
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(no_user);
    }
    const std::string text = faults(home);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(no_report);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(reported);
  }
  ::close(report[1]);
  char buffer[4096];
  ssize_t n = 0;
  while (run.faults.size() < 65536 && (n = ::read(report[0], buffer, sizeof buffer)) > 0) {
    run.faults.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == no_user) return;
  EXPECT_EQ(WEXITSTATUS(status), reported);
  run.became_user = true;
}

TEST(PrivateFolders, AreMadeTheUsersWhetherOrNotTheUserMayReadThem) {
  kav::testing::TempDir dir;
  UserRun run;
  run_as_ordinary_user(dir, mode_faults, run);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(run.became_user) << "cannot become an ordinary user";
  EXPECT_EQ(run.faults, "");
}

// Runs `faults` as an ordinary user and expects none; skipped where no ordinary user can be had,
// as root's override would hide the fault.
void expect_no_faults_as_an_ordinary_user(std::string (*faults)(const std::filesystem::path&)) {
  kav::testing::TempDir dir;
  UserRun run;
  run_as_ordinary_user(dir, faults, run);
  if (::testing::Test::HasFatalFailure()) return;
  if (!run.became_user) GTEST_SKIP() << "cannot become an ordinary user";
  EXPECT_EQ(run.faults, "");
}

TEST(PrivateFolders, TwoCallsUnderOneFreshParentBothSucceedUnderAUmaskTakingTheUsersBits) {
  expect_no_faults_as_an_ordinary_user(concurrent_faults);
}

TEST(PrivateFolders, AFolderTheUserLockedKeepsItsModeAndIsNamed) {
  expect_no_faults_as_an_ordinary_user(locked_faults);
}

TEST(PrivateFolders, ALinkInPlaceOfTheFolderIsRefusedAndWhatItLeadsToKeepsItsMode) {
  kav::testing::TempDir dir;
  const auto target = dir.path() / "target";
  const auto link = dir.path() / "link";
  const auto dangling = dir.path() / "dangling";
  ASSERT_TRUE(std::filesystem::create_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(target, link);
  std::filesystem::create_directory_symlink(dir.path() / "missing", dangling);
  const struct {
    const char* what;
    std::filesystem::path path;
  } cases[] = {
      {"a link", link},
      // A trailing separator makes the system follow the link even when told not to.
      {"a link with a trailing separator", link / ""},
      {"a link with two trailing separators", link.string() + "//"},
      {"a link that leads nowhere", dangling},
      {"a link that leads nowhere, with a trailing separator", dangling / ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto made = create_private_folders(c.path);
    EXPECT_FALSE(made);
    if (!made) {
      EXPECT_EQ(made.error().kind, IoErrorKind::already_exists);
      EXPECT_EQ(made.error().message,
                "cannot create '" + c.path.string() + "': a link, not a folder");
    }
    EXPECT_EQ(mode_text(target), "0755");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  }
}

}  // namespace
}  // namespace kav::platform
