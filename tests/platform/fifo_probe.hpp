#pragma once

#include <filesystem>

namespace kav::platform::testing {

// Makes a FIFO at `path`; false where the platform has none in its file system.
bool make_fifo(const std::filesystem::path& path);

}  // namespace kav::platform::testing
