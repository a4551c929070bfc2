/*
 * Runs the body on a pthread with the requested stack size and joins it before returning.
 */
#include <pthread.h>

#include <cstdlib>

#include "support/small_stack.hpp"

namespace kav::testing {

void run_on_small_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // If the thread cannot start, the program aborts rather than running the body elsewhere.
  if (pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)) != 0) {
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace kav::testing
