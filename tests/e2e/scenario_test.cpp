/*
 * Runs the whole scenario and its parts while catching the gtest failures they record.
 * fatal_failures puts a fake reporter on the current thread, so a step's failure becomes a message
 * to compare instead of a failure of the test around it. The scenario runs once with a working
 * extractor and once with a silent one, and the silent one must stop at the digest expectation;
 * both runs must remove their temporary home. The Subscriber test feeds on_update single updates
 * and reads both channels. The install tests point KAV_HOME at a temporary folder and inspect what
 * install_mock_harness leaves there.
 */
#include "e2e/scenario.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/scenario_helpers.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/os_text.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "registry/registry.hpp"
#include "store/env_guard.hpp"
#include "store/home.hpp"
#include "store/info.hpp"

namespace kav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The messages of the fatal failures that `body` records on this thread.
template <class Body>
std::vector<std::string> fatal_failures(Body&& body) {
  ::testing::TestPartResultArray results;
  {
    // INTERCEPT_ONLY_CURRENT_THREAD leaves failures from other threads to the real reporter. The
    // fake reporter is removed when the block closes, before the results are read.
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    body();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    const auto& result = results.GetTestPartResult(i);
    // Keeps the message of each failed part, whatever its kind, and drops parts that record
    // success.
    if (result.failed()) messages.emplace_back(result.message());
  }
  return messages;
}

// Reads its input and prints nothing.
std::string silent_extractor() { return platform::on_windows ? "cmd /C rem" : "grep -a -v ."; }

TEST(ScenarioTest, RunsToItsEndOrStopsWithItsMessageAndRemovesItsHome) {
  struct Case {
    std::string extractor;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {mock_extractor_command(), std::nullopt},
      {silent_extractor(), "a digest projects for the harness-hosted endpoint"},
  };
  // KAV_HOME starts out unset, so the scenario picks its own home; after each case the test reads
  // the variable back to find the home that was picked.
  store::testing::EnvGuard env;
  env.set("KAV_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extractor);
    // SCOPED_TRACE above tags any failure of this test with the extractor of the case.
    const auto failures = fatal_failures([&] { run_digest_scenario(c.extractor); });
    if (c.failure) {
      // Exactly one failure is expected, because the scenario stops at its first failed
      // expectation.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_THAT(failures[0], HasSubstr(*c.failure));
    } else {
      EXPECT_THAT(failures, ::testing::IsEmpty());
    }
    const auto home = platform::get_env("KAV_HOME");
    ASSERT_TRUE(home) << "the scenario leaves KAV_HOME naming its home";
    // The kav-e2e- prefix shows that KAV_HOME names the scenario's temporary folder, so the next
    // check tests that folder and not some other home.
    EXPECT_TRUE(platform::path_from_utf8(*home).filename().string().starts_with("kav-e2e-"));
    // The home must be gone even in the case that stopped early.
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(*home))) << *home;
  }
}

TEST(ScenarioTest, SubscriberSignalsTheBaseAndReportsTheSecondInput) {
  const auto turn = [](std::optional<std::string> input) {
    term::Turn t;
    t.input = std::move(input);
    return t;
  };
  struct Case {
    const char* what;
    daemon::DigestUpdate update;
    bool goes_on;
    bool registered;
    std::optional<std::size_t> delta;
  };
  // The subscriber is built with base version 1. Versions 1 and 0 are not newer, so they signal
  // registration and go on. Version 2 sends a delta only when the last turn's input is "second":
  // the fifth case has "second" only before a turn without input, so nothing is sent. The last
  // case sends its turn count, 2, and ends.
  const Case cases[] = {
      {"the first delta at the base version", {1, 0, {turn("first")}}, true, true, std::nullopt},
      {"an older version", {0, 0, {}}, true, true, std::nullopt},
      {"a newer delta ending in another input", {2, 0, {turn("other")}}, true, false, std::nullopt},
      {"a newer delta without turns", {2, 1, {}}, true, false, std::nullopt},
      {"a newer delta ending in a turn without input",
       {2, 1, {turn("second"), turn(std::nullopt)}},
       true,
       false,
       std::nullopt},
      {"the pushed change", {2, 0, {turn("first"), turn("second")}}, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [registered_tx, registered_rx] = make_channel<Signal>();
    auto [delta_tx, delta_rx] = make_channel<std::size_t>();
    Subscriber subscriber(1, std::move(registered_tx), std::move(delta_tx));
    // The return value says whether the subscription goes on.
    EXPECT_EQ(subscriber.on_update(c.update), c.goes_on);
    EXPECT_EQ(registered_rx.try_receive().has_value(), c.registered);
    const auto delta = delta_rx.try_receive();
    EXPECT_EQ(delta ? std::optional<std::size_t>(*delta) : std::nullopt, c.delta);
  }
}

// Each install test gets a fresh temporary home, named with kav-e2e-test-, and sets KAV_HOME to it
// so that store paths resolve inside it; env_ is declared after home_, so it is destroyed before
// the folder is.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDir::create("kav-e2e-test-");
    ASSERT_TRUE(made);
    home_.emplace(std::move(*made));
    env_.set("KAV_HOME", platform::path_to_utf8(home_->path()));
  }

  std::optional<platform::TempDir> home_;
  store::testing::EnvGuard env_;
};

TEST_F(InstallTest, RegistersTheAdapterAndWritesTheSession) {
  const fs::path transcript = home_->path() / "cc2-session.jsonl";
  ASSERT_NO_FATAL_FAILURE(install_mock_harness("cc2", transcript));

  EXPECT_TRUE(fs::is_regular_file(home_->path() / "srcs" / "mock-cc-cc2-src" / "manifest.toml"));
  const auto loaded = registry::load_adapter(store::adapters_dir(), "mock-cc-cc2");
  ASSERT_TRUE(loaded) << schema::debug_string(loaded.error());
  EXPECT_EQ(loaded->record.name, "mock-cc-cc2");
  // The record is in copy mode and holds the time 1000 that install_mock_harness passes to the
  // registry.
  EXPECT_EQ(loaded->record.mode, registry::RecordMode::copy);
  EXPECT_EQ(loaded->record.registered_at_ms, 1000u);
  ASSERT_TRUE(loaded->manifest.digest);
  EXPECT_EQ(loaded->manifest.digest->extractor, mock_extractor_command());
  // The source reads back as the transcript path's UTF-8 text, with no escaping left in it.
  EXPECT_EQ(loaded->manifest.digest->source, platform::path_to_utf8(transcript));

  store::InfoJson expected("cc2", "0", platform::current_process_id(), "cc-session", "live_agent");
  expected.adapter = "mock-cc-cc2";
  // Built the same way as the info that install_mock_harness writes, with this process's id, so
  // the two must be equal.
  EXPECT_EQ(store::read_info(store::session_dir("cc2")), expected);
}

TEST_F(InstallTest, RefusedRegistrationStopsWithTheRegistryError) {
  const auto failures =
      fatal_failures([&] { install_mock_harness("bad", home_->path() / "bad.jsonl", "   "); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("[digest] requires a non-empty `extractor` command"));
  // The failed assertion returned from the helper before it created the session folder.
  EXPECT_FALSE(fs::exists(store::session_dir("bad"))) << "nothing is written after the failure";
}

}  // namespace
}  // namespace kav::e2e
