#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/io_error.hpp"

namespace kav::store {

// Replaces `target` with `content`: writes the bytes to a new temporary file beside it, under a
// name of its own (see temp_path_for), flushes them to disk and renames the file over the
// target, retrying a rename that another process's open handle blocks for a moment; then
// flushes the folder on POSIX. Readers see one whole version, even with several writers at
// once. The file is readable by the user alone on POSIX. Whatever fails, no temporary file is
// left behind. The target's folder must exist.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view content);

// One rename of a temporary file onto its target, and the pause after failed attempt k.
using RenameOnce = std::function<std::expected<void, IoError>(const std::filesystem::path& from,
                                                              const std::filesystem::path& to)>;
using RetryPause = std::function<std::chrono::milliseconds(std::uint32_t attempt)>;

// write_atomic with its rename step and pauses supplied, so that failures can be injected.
std::expected<void, IoError> write_atomic_with(const std::filesystem::path& target,
                                               std::string_view content,
                                               const RenameOnce& rename_once,
                                               const RetryPause& pause);

// "<file name>.tmp" beside the target; "epoch.tmp" there when the name is not valid Unicode, and
// appended to the target itself when it has no file name (a root, or a path ending in "..").
std::filesystem::path temp_path_for(const std::filesystem::path& target);
// The same with `tag` before ".tmp": "<file name>.<tag>.tmp", "epoch.<tag>.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::string_view tag);

// Renames `from` onto `to` with up to ten attempts and retry_backoff pauses.
std::expected<void, IoError> rename_with_retry(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// A rename error worth retrying: another process has the file open.
bool is_transient_rename_error(const IoError& error);

// The pause after failed attempt `attempt` (1 for the first): min(2 * attempt, 50) ms.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt);

// Runs `operation` (returning std::expected<T, IoError>) until it succeeds, it fails with an error
// that is not transient, or `max_attempts` runs have failed; sleeps pause(attempt) between runs.
// Returns the first success or the error that ended the attempts.
template <class Operation, class Pause>
auto retry_io(std::uint32_t max_attempts, Operation&& operation, Pause&& pause)
    -> decltype(operation()) {
  std::uint32_t attempt = 0;
  for (;;) {
    auto result = operation();
    if (result) return result;
    ++attempt;
    if (attempt >= max_attempts || !is_transient_rename_error(result.error())) return result;
    std::this_thread::sleep_for(pause(attempt));
  }
}

}  // namespace kav::store
