#include "support/fifos.hpp"

#include <future>
#include <thread>

namespace kav::testing {

bool ends_within(std::chrono::seconds limit, const std::vector<std::filesystem::path>& fifos,
                 const std::function<void()>& body) {
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread runner([&] {
    body();
    done.set_value();
  });
  const bool in_time = ended.wait_for(limit) == std::future_status::ready;
  // A reader may come back to a FIFO (a retried read, a file read twice): released until the end.
  while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& fifo : fifos) release_fifo_readers(fifo);
  }
  runner.join();
  return in_time;
}

}  // namespace kav::testing
