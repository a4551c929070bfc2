/*
 * Gives the Windows system error codes that the rename tests use.
 */
#include "rename_codes.hpp"

namespace kav::store::testing {

int sharing_violation_code() { return 32; }
int access_denied_code() { return 5; }
int not_found_code() { return 2; }

}  // namespace kav::store::testing
