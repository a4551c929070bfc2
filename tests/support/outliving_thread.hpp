#pragma once

#include <cstddef>
#include <functional>

namespace kav::testing {

// Runs `body` on a detached thread that may run until the process ends, as a server does: nothing
// stops one. Its stack stays in the leak check at exit, like every other thread's.
//
// LeakSanitizer, as GCC 12 ships it, does not scan the stack of a thread given the system id of an
// earlier thread of the process that was created joinable, and with 32,768 ids a busy machine
// reuses them within one test program's run: what such a thread held would be reported as leaked.
// So in an AddressSanitizer build the body runs on one of `outliving_threads` threads started
// before any test, whose ids no earlier thread of the process had; a program that asks for more
// fails its test.
void start_outliving_thread(std::function<void()> body);

inline constexpr std::size_t outliving_threads = 64;

}  // namespace kav::testing
