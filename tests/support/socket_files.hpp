#pragma once

#include <filesystem>

namespace kav::testing {

// Leaves a Unix socket file at `path`, bound and closed again, which nothing can open; false
// where the platform has none.
bool make_socket_file(const std::filesystem::path& path);

}  // namespace kav::testing
