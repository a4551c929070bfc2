/*
 * POSIX answers to host queries: getpid's id, and never Wine.
 */
#include <unistd.h>

#include "platform/host.hpp"

namespace kav::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool running_under_wine() { return false; }

}  // namespace kav::platform
