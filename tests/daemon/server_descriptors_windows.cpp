#include "server_descriptors.hpp"

namespace kav::daemon::testing {

// A Windows process has no limit of its own on handles to set.
DescriptorLimit::DescriptorLimit(std::size_t) {}
DescriptorLimit::~DescriptorLimit() = default;

LateClient::LateClient() = default;
platform::LocalStream LateClient::connect(const std::string&) { return {}; }

}  // namespace kav::daemon::testing
