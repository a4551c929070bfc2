/*
 * Builds the parts that the end-to-end scenario puts together. The mock harness adapter's manifest
 * has an extractor that is a line-copying shell command. install_mock_harness writes that
 * manifest, registers its source folder, then writes the session's info.json, in that order. Each
 * step asserts, so a failed step returns before the next one runs on its missing result. The
 * endpoint names are numbered through a shared atomic counter, and start_hub leaves a hub serving
 * on a detached thread while the caller keeps only the name.
 */
#include "e2e/scenario_helpers.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/io_error.hpp"
#include "common/schema.hpp"
#include "daemon/hub.hpp"
#include "daemon/server.hpp"
#include "platform/file_replace.hpp"
#include "platform/host.hpp"
#include "platform/os_text.hpp"
#include "platform/process.hpp"
#include "registry/registry.hpp"
#include "store/home.hpp"
#include "store/info.hpp"

namespace kav::e2e {

namespace {

// The one process-wide state of the program: each endpoint name gets a number of its own.
std::atomic<std::uint32_t> endpoint_counter{0};

// A TOML literal string holds any text but a single quote and control characters (tab aside).
bool fits_literal_string(std::string_view value) {
  // Compares the unsigned value, so bytes 0x80 and above, the parts of UTF-8 sequences, pass; as a
  // signed char they would be negative and would fall under the 0x20 test.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // 0x7F (DEL) is the one control character above 0x20 that a TOML literal string excludes; a
    // tab is the only control character allowed.
    if (c == '\'' || (u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

std::string toml_string(std::string_view value) {
  // Example: C:\Users\x fits and is written 'C:\Users\x' with its backslashes as they are, while
  // O'Brien holds a quote and falls through to the formatter.
  if (fits_literal_string(value)) return "'" + std::string(value) + "'";
  std::ostringstream out;
  // toml++ prints a string value as a double-quoted basic string, escaping backslashes and quotes,
  // so the O'Brien path comes out with doubled backslashes and its single quote kept.
  out << toml::toml_formatter{toml::value<std::string>(std::string(value)),
                              toml::format_flags::none};
  return out.str();
}

// Takes the endpoint and the hub by value, so the detached thread owns its own copies after
// start_hub has returned; swallowing every exception also keeps one from leaving the thread
// function, which would call std::terminate.
void hub_server_thread(std::string endpoint, std::shared_ptr<daemon::DigestHub> hub) {
  // serve returns only with an error, and then the scenario's requests fail and are retried
  // until their limit: nothing here to report it to.
  try {
    (void)daemon::serve(endpoint, std::move(hub));
  } catch (...) {
  }
}

}  // namespace

std::string mock_extractor_command() {
  // The platform is chosen at compile time, but the Wine check runs at run time on each call.
  if constexpr (platform::on_windows) {
    return platform::running_under_wine() ? "cmd /C more" : "cmd /C findstr /r \".\"";
  }
  return "grep -a .";
}

std::string mock_manifest_text(std::string_view name, std::string_view extractor,
                               std::string_view source) {
  std::string text;
  text += "[adapter]\n";
  // The name is put between double quotes without escaping, so it must hold no quote or backslash,
  // as names of the form mock-cc-{id} from install_mock_harness do.
  text += "name = \"" + std::string(name) + "\"\n";
  text += "kind = \"harness\"\n";
  text += "version = \"1\"\n";
  text += "min_kav_core_version = \"0\"\n";
  text += "\n";
  text += "[digest]\n";
  // Both values go through toml_string, so an extractor such as cmd /C findstr /r "." stays a
  // literal string with its double quotes untouched.
  text += "extractor = " + toml_string(extractor) + "\n";
  text += "source = " + toml_string(source) + "\n";
  return text;
}

void install_mock_harness(std::string_view id, const std::filesystem::path& transcript) {
  // The same install, with the platform's line-copying command as the extractor.
  install_mock_harness(id, transcript, mock_extractor_command());
}

void install_mock_harness(std::string_view id, const std::filesystem::path& transcript,
                          std::string_view extractor) {
  const std::string name = "mock-cc-" + std::string(id);
  // A path with bytes that are not Unicode would be written as some other path.
  const auto source = platform::path_to_utf8(transcript);
  ASSERT_TRUE(source) << "the transcript path is not valid Unicode: " << transcript;
  const std::string manifest = mock_manifest_text(name, extractor, *source);

  // With id "cc2" this is srcs/mock-cc-cc2-src under the home folder, the path the install test
  // checks.
  const auto source_dir = store::kav_home() / "srcs" / (name + "-src");
  std::error_code ec;
  // The error_code overload reports a failure through the assertion instead of throwing; a folder
  // that already exists is not an error.
  std::filesystem::create_directories(source_dir, ec);
  ASSERT_FALSE(ec) << "cannot create " << source_dir << ": " << ec.message();
  const auto written = platform::write_file(source_dir / "manifest.toml", manifest);
  ASSERT_TRUE(written) << written.error().to_string();

  // 1000 is recorded as the registration time. A manifest the registry refuses, such as one with a
  // blank extractor, stops the helper here, before the session folder exists.
  const auto registered = registry::register_adapter(store::adapters_dir(), source_dir, 1000);
  ASSERT_TRUE(registered) << schema::debug_string(registered.error());

  // The session's info records this process's id and names the adapter just registered in its
  // adapter field.
  const auto session = store::session_dir(id);
  std::filesystem::create_directories(session, ec);
  ASSERT_FALSE(ec) << "cannot create " << session << ": " << ec.message();
  store::InfoJson info(std::string(id), "0", platform::current_process_id(), "cc-session",
                       "live_agent");
  info.adapter = name;
  const auto info_written = store::write_info(session, info);
  ASSERT_TRUE(info_written) << info_written.error().to_string();
}

std::string digest_endpoint_name(std::string_view tag) {
  // Relaxed ordering is enough because only the uniqueness of each number matters. Example: the
  // first call in process 4242 with tag "digest" gives kav-daemon-digest-digest-4242-0.sock.
  const std::uint32_t n = endpoint_counter.fetch_add(1, std::memory_order_relaxed);
  return "kav-daemon-digest-" + std::string(tag) + "-" +
         std::to_string(platform::current_process_id()) + "-" + std::to_string(n) + ".sock";
}

std::string start_hub() {
  std::string endpoint = digest_endpoint_name("digest");
  // The hub is handed to the server thread, and the caller is left with only the endpoint name.
  auto hub = std::make_shared<daemon::DigestHub>();
  // std::thread reports a failure to start with std::system_error, caught here; once started, the
  // thread is detached and never joined.
  try {
    std::thread(hub_server_thread, endpoint, std::move(hub)).detach();
  } catch (const std::system_error&) {
    stop_thread("failed to spawn thread");
  }
  return endpoint;
}

}  // namespace kav::e2e
