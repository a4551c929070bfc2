#include "daemon/client.hpp"

#include <string>

#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"

namespace kav::daemon {

namespace {

// Connects, then greets the hub and sends the request in one write: the hub reads them together.
std::expected<platform::LocalStream, IoError> send_request(std::string_view endpoint,
                                                           std::string_view kind,
                                                           std::string_view session_id,
                                                           std::uint64_t from_version) {
  auto stream = platform::connect(endpoint);
  if (!stream) return std::unexpected(stream.error());
  std::string frames;
  frames.reserve(1000);  // both fit, from the allocator's fast path
  if (auto hello = append_hello(frames, Role::brain); !hello) return std::unexpected(hello.error());
  const DigestReq req{std::string(session_id), from_version, DigestOverride{}};
  if (auto r = append_frame(frames, kind, req); !r) return std::unexpected(r.error());
  if (auto sent = send_frame_bytes(*stream, frames); !sent) return std::unexpected(sent.error());
  return std::move(*stream);
}

}  // namespace

std::expected<platform::LocalStream, IoError> connect_hub(std::string_view endpoint) {
  auto stream = platform::connect(endpoint);
  if (!stream) return std::unexpected(stream.error());
  if (auto greeted = send_hello(*stream, Role::brain); !greeted) {
    return std::unexpected(greeted.error());
  }
  return std::move(*stream);
}

std::expected<std::optional<std::pair<term::Digest, std::uint64_t>>, IoError> request_snapshot(
    std::string_view endpoint, std::string_view session_id) {
  auto stream = send_request(endpoint, snapshot_kind, session_id, 0);
  if (!stream) return std::unexpected(stream.error());
  auto reply = receive_frame(*stream);
  if (!reply) return std::unexpected(reply.error());
  // The one frame that comes back is the reply, whatever kind it claims to be.
  auto result = reply->payload_as<DigestResult>();
  if (!result) return std::unexpected(result.error());
  if (!result->digest) return std::nullopt;
  return std::pair{std::move(*result->digest), result->version};
}

std::expected<void, IoError> request_reproject(std::string_view endpoint,
                                               std::string_view session_id) {
  auto stream = send_request(endpoint, reproject_kind, session_id, 0);
  if (!stream) return std::unexpected(stream.error());
  return {};
}

std::expected<void, IoError> request_subscribe(std::string_view endpoint,
                                               std::string_view session_id,
                                               std::uint64_t from_version,
                                               const UpdateCallback& on_update) {
  auto stream = send_request(endpoint, subscribe_kind, session_id, from_version);
  if (!stream) return std::unexpected(stream.error());
  Frame frame;  // one for the feed, so that deltas after the first allocate nothing to be read
  for (;;) {
    // However the feed ends (the hub closing, a broken frame), the subscription is over.
    if (!receive_frame(*stream, frame)) return {};
    if (frame.kind != delta_kind) continue;
    auto update = frame.payload_as<DigestUpdate>();
    if (!update) return std::unexpected(update.error());
    if (!on_update(*update)) return {};
  }
}

}  // namespace kav::daemon
