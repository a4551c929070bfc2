#pragma once

#include <gtest/gtest.h>

#include "daemon/frame_json.hpp"
#include "daemon/hub.hpp"
#include "memory_stream.hpp"

namespace kav::daemon::testing {

// The update a queued delta sends, read from its frame as a subscriber reads it; an empty update
// (and a test failure) when the frame does not read as one of the delta's version.
inline DigestUpdate read_delta(const Delta& delta) {
  MemoryStream stream(delta.frame);
  auto frame = receive_frame(stream);
  EXPECT_TRUE(frame.has_value()) << frame.error().to_string();
  if (!frame) return {};
  EXPECT_EQ(frame->kind, delta_kind);
  auto update = frame->payload_as<DigestUpdate>();
  EXPECT_TRUE(update.has_value()) << update.error().to_string();
  if (!update) return {};
  EXPECT_EQ(update->version, delta.version);
  return std::move(*update);
}

}  // namespace kav::daemon::testing
