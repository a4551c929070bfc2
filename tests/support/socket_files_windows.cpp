/*
 * Always reports false, so callers treat the platform as having none.
 */
#include "support/socket_files.hpp"

namespace kav::testing {

bool make_socket_file(const std::filesystem::path&) { return false; }

}  // namespace kav::testing
