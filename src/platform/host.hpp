#pragma once

#include <cstdint>

// The running process and the system beneath it.
namespace kav::platform {

std::uint32_t current_process_id();

// True when this Windows program runs under Wine rather than on Windows itself, where some
// system commands behave differently; always false on other platforms.
bool running_under_wine();

}  // namespace kav::platform
