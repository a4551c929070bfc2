#include "support/outliving_thread.hpp"

#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kav::testing {

void start_outliving_thread(std::function<void()> body) {
  std::thread([body = std::move(body)] {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();  // on this thread only, from here on
#endif
    body();
  }).detach();
}

}  // namespace kav::testing
