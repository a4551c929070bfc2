#include "e2e/scenario.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/io_error.hpp"
#include "common/schema.hpp"
#include "daemon/client.hpp"
#include "daemon/render.hpp"
#include "e2e/scenario_helpers.hpp"
#include "platform/env.hpp"
#include "platform/file_replace.hpp"
#include "platform/os_text.hpp"
#include "platform/temp_dir.hpp"

namespace kav::e2e {

namespace {

using namespace std::chrono_literals;

// How long each step may take: bounds that leave room for a loaded machine, where every step runs
// a session build and so the extractor. Under Wine at load 60 those builds took seconds each, and
// 3 s for the subscriber's first delta was not enough. A step that comes goes on at once.
constexpr auto snapshot_limit = 30s;
constexpr auto registration_limit = 30s;
constexpr auto delta_limit = 30s;

constexpr std::string_view cc_transcript_text =
    "{\"role\":\"input\",\"text\":\"add a file\"}\n"
    "{\"role\":\"agent\",\"text\":\"on it\"}\n"
    "{\"role\":\"tool\",\"tool\":{\"name\":\"Write\",\"arg\":\"src/a.rs\"}}\n";
constexpr std::string_view cc2_first = "{\"role\":\"input\",\"text\":\"first\"}\n";
constexpr std::string_view cc2_second =
    "{\"role\":\"input\",\"text\":\"first\"}\n"
    "{\"role\":\"input\",\"text\":\"second\"}\n";

void subscriber_thread(std::string endpoint, Subscriber subscriber, std::uint64_t base_version) {
  // Whatever ends the subscription ends the thread, and with it the subscriber's senders, which the
  // scenario sees as a closed channel.
  try {
    (void)daemon::request_subscribe(
        endpoint, "cc2", base_version,
        [&subscriber](const daemon::DigestUpdate& update) { return subscriber.on_update(update); });
  } catch (...) {
  }
}

class ScenarioEntry : public ::testing::Test {
 protected:
  void TestBody() override {
    // A condition that stops a thread of the system reaches the harness as this entry's failure.
    try {
      harness_hosted_digest_projects_and_pushes_deltas();
    } catch (const ThreadStop& stop) {
      FAIL() << stop.message;
    }
  }
};

}  // namespace

bool Subscriber::on_update(const daemon::DigestUpdate& update) {
  if (update.version <= base_version_) {
    (void)registered_.send(Signal{});
    return true;
  }
  if (!update.turns.empty() && update.turns.back().input == "second") {
    (void)delta_.send(update.turns.size());
    return false;
  }
  return true;
}

// The harness reports the scenario at this line.
constexpr int scenario_line = __LINE__ + 1;
void harness_hosted_digest_projects_and_pushes_deltas() {
  run_digest_scenario(mock_extractor_command());
}

void run_digest_scenario(std::string_view extractor) {
  auto made = platform::TempDir::create("kav-e2e-");
  ASSERT_TRUE(made) << "tempdir: " << made.error().to_string();
  const platform::TempDir home = std::move(*made);
  const auto home_text = platform::path_to_utf8(home.path());
  ASSERT_TRUE(home_text) << "tempdir: the path is not valid Unicode: " << home.path();
  // Before anything resolves the home folder; never restored, as the hub's threads outlive this.
  const auto set = platform::set_env("KAV_HOME", *home_text);
  ASSERT_TRUE(set) << set.error().to_string();

  const auto cc_transcript = home.path() / "cc-session.jsonl";
  const auto cc_written = platform::write_file(cc_transcript, cc_transcript_text);
  ASSERT_TRUE(cc_written) << cc_written.error().to_string();
  ASSERT_NO_FATAL_FAILURE(install_mock_harness("cc", cc_transcript, extractor));

  const std::string endpoint = start_hub();

  const auto snapshot = retry_until_ok(
      snapshot_limit, [&endpoint] { return daemon::request_snapshot(endpoint, "cc"); });
  ASSERT_TRUE(snapshot) << "pull ok: " << snapshot.error().to_string();
  ASSERT_TRUE(snapshot->has_value()) << "a digest projects for the harness-hosted endpoint";
  const auto& [digest, version] = **snapshot;
  ASSERT_GE(version, 1u) << "the projection has a version";
  ASSERT_EQ(digest.turns.size(), 1u) << "one user turn: " << schema::debug_string(digest);
  ASSERT_EQ(digest.turns[0].input, std::optional<std::string>("add a file"));
  const std::string rendered = daemon::render_digest(digest);
  ASSERT_TRUE(rendered.find("\u00bb add a file") != std::string::npos &&
              rendered.find("used: Write(src/a.rs)") != std::string::npos)
      << "glanceable render carries the turn + collapsed sprint: " << rendered;

  const auto cc2_transcript = home.path() / "cc2-session.jsonl";
  const auto cc2_written = platform::write_file(cc2_transcript, cc2_first);
  ASSERT_TRUE(cc2_written) << cc2_written.error().to_string();
  ASSERT_NO_FATAL_FAILURE(install_mock_harness("cc2", cc2_transcript, extractor));

  const auto base = retry_until_ok(
      snapshot_limit, [&endpoint] { return daemon::request_snapshot(endpoint, "cc2"); });
  ASSERT_TRUE(base) << base.error().to_string();
  ASSERT_TRUE(base->has_value());
  const std::uint64_t base_version = (*base)->second;

  auto [registered_tx, registered_rx] = make_channel<Signal>();
  auto [delta_tx, delta_rx] = make_channel<std::size_t>();
  try {
    std::thread(subscriber_thread, endpoint,
                Subscriber(base_version, std::move(registered_tx), std::move(delta_tx)),
                base_version)
        .detach();
  } catch (const std::system_error&) {
    stop_thread("failed to spawn thread");
  }
  ASSERT_TRUE(registered_rx.receive_for(registration_limit))
      << "subscriber registered (base delivered)";

  const auto rewritten = platform::write_file(cc2_transcript, cc2_second);
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  const auto nudged = daemon::request_reproject(endpoint, "cc2");
  ASSERT_TRUE(nudged) << "nudge a re-projection: " << nudged.error().to_string();
  ASSERT_TRUE(recv_within(delta_rx, delta_limit))
      << "the subscriber received the push-driven delta";
}

void register_scenario() {
  ::testing::RegisterTest("e2e", scenario_name.data(), nullptr, nullptr, __FILE__, scenario_line,
                          []() -> ::testing::Test* { return new ScenarioEntry; });
}

}  // namespace kav::e2e
