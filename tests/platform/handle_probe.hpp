#pragma once

#include <utility>

#include "platform/handle.hpp"

// Raw handles for the owned-handle tests, made and looked at without OwnedHandle.
namespace kav::platform::testing {

// The two ends of a new pipe.
std::pair<NativeHandle, NativeHandle> raw_pipe();

// Whether the handle is still open in this process.
bool is_open(NativeHandle handle);

}  // namespace kav::platform::testing
