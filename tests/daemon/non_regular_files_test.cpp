// A session file that is not a regular file (a FIFO, which would keep a reader waiting for a
// writer, or a socket) counts as a missing one, and the build comes back at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/extractor_commands.hpp"
#include "daemon/session_build.hpp"
#include "registry/registry.hpp"
#include "store/env_guard.hpp"
#include "store/home.hpp"
#include "store/info.hpp"
#include "support/fifos.hpp"
#include "support/socket_files.hpp"
#include "support/temp_dir.hpp"
#include "term/printers.hpp"

namespace kav::daemon {
namespace {

using testing::echo_input;
using testing::text_of;
using testing::write_file;

// KAV_HOME is pointed at a temporary folder for this test only. The FIFO made here is also the
// target of the symbolic-link case.
TEST(NonRegularSessionFiles, ReadAsMissingFiles) {
  kav::testing::TempDir home;
  store::testing::EnvGuard env;
  env.set("KAV_HOME", text_of(home.path()));
  if (!kav::testing::make_fifo(home.path() / "fifo"))
    GTEST_SKIP() << "FIFOs are POSIX only: a Windows pipe is never an entry of a folder";
  const auto transcripts = home.path() / "transcripts";
  std::filesystem::create_directories(transcripts);
  const auto source = home.path() / "package";
  std::filesystem::create_directories(source);
  // Registers an adapter named "live" whose transcripts come from transcripts/{session_id}.jsonl,
  // echoed by the extractor.
  write_file(source / "manifest.toml",
             "[adapter]\nname = 'live'\nversion = '1'\nmin_kav_core_version = '0'\n"
             "[digest]\nextractor = '" +
                 echo_input() + "'\nsource = '" + text_of(transcripts) + "/{session_id}.jsonl'\n");
  ASSERT_TRUE(registry::register_adapter(store::adapters_dir(), source, 1000));

  // Each file of a session with records from its transcript and a context from its log.
  const auto folder = store::session_dir("s");
  // The transcript is named S.jsonl after the session id S that sessions.log records.
  const std::vector<std::filesystem::path> files = {folder / "digest.log", folder / "info.json",
                                                    folder / "sessions.log",
                                                    transcripts / "S.jsonl"};
  // Every round rewrites all four files, because the round before removed one of them.
  auto fill = [&] {
    std::filesystem::create_directories(folder);
    store::InfoJson info("s", "0", 1, "S", "running");
    info.adapter = "live";
    ASSERT_TRUE(store::write_info(folder, info));
    write_file(files[0], "{\"context_kind\":\"note\",\"body\":\"from the log\"}\n");
    write_file(files[2], "{\"ts\":\"t1\",\"session_id\":\"S\",\"trigger\":\"boot\"}\n");
    write_file(files[3], "{\"role\":\"agent\",\"text\":\"from the transcript\"}\n");
  };
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
      kinds = {
          {"a FIFO", [](const auto& file) { ASSERT_TRUE(kav::testing::make_fifo(file)); }},
          {"a link to a FIFO",
           [&](const auto& file) { std::filesystem::create_symlink(home.path() / "fifo", file); }},
          {"a socket", [](const auto& file) { ASSERT_TRUE(kav::testing::make_socket_file(file)); }},
      };
  // For every kind and every file, the build with the file missing is the baseline. The build with
  // the non-regular file in its place must end within 20 seconds and equal that baseline.
  for (const auto& [kind, make] : kinds) {
    for (const auto& file : files) {
      SCOPED_TRACE(file.filename().string() + " (" + kind + ")");
      fill();
      std::filesystem::remove(file);
      const term::Digest without = project_session("s", {});
      make(file);
      term::Digest with_it;
      EXPECT_TRUE(kav::testing::ends_within(std::chrono::seconds(20), {file, home.path() / "fifo"},
                                            [&] { with_it = project_session("s", {}); }))
          << "waited on it";
      EXPECT_EQ(with_it, without);
      // Clears the special file so that the next round's fill can write a regular file at this
      // path.
      std::filesystem::remove(file);
    }
  }
}

}  // namespace
}  // namespace kav::daemon
