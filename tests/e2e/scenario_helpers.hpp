#pragma once

// The repetitive work of the end-to-end scenario. A helper whose step fails records a fatal
// failure of the running check; callers wrap it in ASSERT_NO_FATAL_FAILURE so that the scenario
// stops there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/channel.hpp"

namespace kav::e2e {

inline constexpr std::chrono::milliseconds retry_pause{20};
inline constexpr std::chrono::milliseconds recv_pause{15};

// A command that copies every non-empty line of its standard input to its standard output
// unchanged: findstr on Windows, more under Wine (whose findstr copies nothing from standard
// input), grep elsewhere.
std::string mock_extractor_command();

// The mock harness adapter's manifest. The extractor and the source stand in TOML literal strings
// so that backslashes and double quotes need no escaping; a value that a literal string cannot
// hold is written as an escaped basic string instead.
std::string mock_manifest_text(std::string_view name, std::string_view extractor,
                               std::string_view source);

// Registers the adapter "mock-cc-{id}" from srcs/mock-cc-{id}-src under the home folder, its
// extractor reading `transcript`, and writes the info.json of the session `id` naming it.
void install_mock_harness(std::string_view id, const std::filesystem::path& transcript,
                          std::string_view extractor);
void install_mock_harness(std::string_view id, const std::filesystem::path& transcript);

// "kav-daemon-digest-{tag}-{pid}-{n}.sock", n counting the calls in this process from 0.
std::string digest_endpoint_name(std::string_view tag);

// Starts a hub serving on a fresh endpoint in a thread of its own and returns the endpoint at
// once, before the listener necessarily exists.
std::string start_hub();

// Calls `operation` until it succeeds or `limit` has passed since the first call, pausing between
// calls; gives the first success or the last error.
template <class Operation>
std::invoke_result_t<Operation&> retry_until_ok(std::chrono::steady_clock::duration limit,
                                                Operation&& operation) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto result = operation();
    if (result || std::chrono::steady_clock::now() - start >= limit) return result;
    std::this_thread::sleep_for(retry_pause);
  }
}

// The first value taken from `receiver` within `limit`, or none. A channel whose senders are gone
// is waited on like an empty one. A value already waiting is taken even with a zero limit.
template <class T>
std::optional<T> recv_within(Receiver<T>& receiver, std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto value = receiver.try_receive()) return std::move(*value);
    if (std::chrono::steady_clock::now() - start >= limit) return std::nullopt;
    std::this_thread::sleep_for(recv_pause);
  }
}

}  // namespace kav::e2e
