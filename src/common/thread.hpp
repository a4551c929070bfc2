#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/io_error.hpp"

// Every thread the system starts goes through here or platform/thread.hpp: an exception that
// escaped a thread's body would end the whole process, so ThreadStop and anything else end only
// the thread, quietly.
namespace kav {

// Runs a thread's body under that catch-all.
template <class Body>
void run_guarded(Body& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

inline constexpr std::string_view thread_start_failed = "failed to spawn thread";

// A thread that could not be started, when no OS code says why.
inline IoError thread_start_error() {
  return IoError(IoErrorKind::other, std::string(thread_start_failed));
}

// Starts a thread that runs `body` under that catch-all. A thread the system cannot give (too
// many, no memory) comes back as an error, so that the caller decides whether it can go on;
// `body`, with whatever it owns, is then destroyed without running.
template <class Body>
std::expected<std::thread, IoError> start_thread(Body&& body) {
  try {
    return std::thread([body = std::forward<Body>(body)]() mutable noexcept { run_guarded(body); });
  } catch (...) {
    return std::unexpected(thread_start_error());
  }
}

}  // namespace kav
