/*
 * Gives the errno values that the rename tests use on POSIX systems.
 */
#include <cerrno>

#include "rename_codes.hpp"

namespace kav::store::testing {

int sharing_violation_code() { return EBUSY; }
int access_denied_code() { return EACCES; }
int not_found_code() { return ENOENT; }

}  // namespace kav::store::testing
