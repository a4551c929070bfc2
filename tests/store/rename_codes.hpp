#pragma once

namespace kav::store::testing {

// The OS codes of a rename blocked by another process's open handle: on Windows the sharing
// violation (32) and access denied (5); their POSIX counterparts elsewhere.
int sharing_violation_code();
int access_denied_code();
// A code that must never be retried (a missing source file).
int not_found_code();

}  // namespace kav::store::testing
