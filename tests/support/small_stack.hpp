#pragma once

#include <cstddef>
#include <functional>

namespace kav::testing {

// Runs `body` on a new thread whose stack is `bytes` large, and waits for it: a recursion that
// runs away there ends the test program instead of passing unnoticed on a large main stack.
void run_on_small_stack(std::size_t bytes, const std::function<void()>& body);

}  // namespace kav::testing
