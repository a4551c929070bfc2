#include "store/text_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/os_text.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kav::store {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// The number of this process's descriptor open on `target`, once one is.
std::optional<std::string> descriptor_on(const std::filesystem::path& target) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) == target) {
      return entry.path().filename().string();
    }
  }
  return std::nullopt;
}

TEST(ReadTextFile, AChildStartedWhileAFileIsReadDoesNotHoldIt) {
  if (platform::on_windows || !std::filesystem::exists("/proc/self/fd")) {
    GTEST_SKIP() << "needs /proc; on Windows only the handles a child is given reach it";
  }
  kav::testing::TempDir dir;
  const auto fifo = std::filesystem::canonical(dir.path()) / "fifo";
  const std::string fifo_text = *platform::path_to_utf8(fifo);
  auto made = platform::spawn({"mkfifo", {fifo_text}, false});
  ASSERT_TRUE(made && made->wait() && made->wait()->code == 0);

  // A reader of a FIFO stays in the middle of its read until the writer closes it.
  auto writer = platform::spawn({"sh", {"-c", "exec cat > \"$0\"", fifo_text}, true});
  ASSERT_TRUE(writer) << writer.error().to_string();
  auto input = writer->take_stdin();
  std::optional<std::string> text;
  std::thread reader([&] { text = read_text_file(fifo); });

  std::optional<std::string> fd;
  for (const auto deadline = steady_clock::now() + 20s; !fd && steady_clock::now() < deadline;) {
    fd = descriptor_on(fifo);
    if (!fd) std::this_thread::sleep_for(1ms);
  }
  std::string seen;
  if (fd) {
    auto probe = platform::spawn({"sh", {"-c", "readlink /proc/$$/fd/" + *fd}, false});
    if (probe) {
      platform::OutputCapture capture(probe->take_stdout(), probe->take_stderr());
      (void)capture.wait_for_child(*probe, steady_clock::now() + 20s);
      seen = capture.finish(steady_clock::now() + 20s).out;
      (void)probe->kill();
      (void)probe->wait();
    }
  }
  ASSERT_TRUE(input.write_all("done"));
  input.close();
  reader.join();
  (void)writer->wait();

  ASSERT_TRUE(fd) << "the file was never opened";
  EXPECT_EQ(seen, "") << "the child held descriptor " << *fd;
  EXPECT_EQ(text, "done");
}

}  // namespace
}  // namespace kav::store
