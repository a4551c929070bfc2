#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/local_socket.hpp"

namespace kav::daemon::testing {

// The process's limit on open descriptors, set for a test and put back after it.
class DescriptorLimit {
 public:
  // At most the hard limit.
  explicit DescriptorLimit(std::size_t limit);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // False where the process has no such limit (Windows), or it could not be set.
  bool applied() const { return applied_; }

 private:
  std::uint64_t before_ = 0;
  bool applied_ = false;
};

// A client socket made while descriptors are free and connected to the endpoint `name` later:
// connecting takes no descriptor. Only where DescriptorLimit applies; a closed stream otherwise,
// or when the connect fails.
class LateClient {
 public:
  LateClient();
  platform::LocalStream connect(const std::string& name);

 private:
  platform::OwnedHandle socket_;
};

}  // namespace kav::daemon::testing
