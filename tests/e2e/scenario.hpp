#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/channel.hpp"
#include "daemon/payloads.hpp"

namespace kav::e2e {

inline constexpr std::string_view scenario_name =
    "harness_hosted_digest_projects_and_pushes_deltas";

// The whole chain in one process: a temporary home, a mock harness adapter whose digest
// extractor is an outside command, a hub on a fresh endpoint, a snapshot and its render, then a
// subscriber following a second session until a re-projection pushes it a delta. A failed
// expectation stops it; the temporary home is removed either way.
void harness_hosted_digest_projects_and_pushes_deltas();

// The same with a chosen extractor command, so that its failure paths can be provoked.
void run_digest_scenario(std::string_view extractor);

// Hands the scenario to the check harness as its one entry, located at the scenario's source.
void register_scenario();

struct Signal {};

// The subscriber thread's end of the two channels to the scenario.
class Subscriber {
 public:
  Subscriber(std::uint64_t base_version, Sender<Signal> registered, Sender<std::size_t> delta)
      : base_version_(base_version), registered_(std::move(registered)), delta_(std::move(delta)) {}

  // The subscription callback; true to go on receiving. An update not newer than the base version
  // is the subscription's first delta: it signals that the subscriber is registered. A newer one
  // whose last turn's input is "second" is the pushed change: its turn count goes to the scenario
  // and the subscription ends.
  bool on_update(const daemon::DigestUpdate& update);

 private:
  std::uint64_t base_version_;
  Sender<Signal> registered_;
  Sender<std::size_t> delta_;
};

}  // namespace kav::e2e
