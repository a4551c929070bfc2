#pragma once

#include <functional>

namespace kav::testing {

// Runs `body` on a detached thread that may run until the process ends, as a server does: nothing
// stops one. What that thread allocates is left out of the leak check at exit. LeakSanitizer, as
// GCC 12 ships it, does not scan the stack of a thread given the system id of an earlier thread of
// the process, and with 32,768 ids a busy machine reuses them within one test program's run: what
// such a thread held would be reported as leaked. Every other thread stays checked.
void start_outliving_thread(std::function<void()> body);

}  // namespace kav::testing
