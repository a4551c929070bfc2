#include "daemon/client.hpp"

#include <optional>
#include <string>

#include "common/deadline.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"

namespace kav::daemon {

namespace {

constexpr const char* no_reply = "no reply from the hub within the time limit";
constexpr const char* not_taken = "the hub did not take the request within the time limit";

// A connection to the hub with the request sent, and the one deadline for the whole call that the
// send has already used part of: a hub that reads slowly leaves that much less for its answer.
struct SentRequest {
  platform::LocalStream stream;
  std::chrono::steady_clock::time_point deadline;
};

// Connects, then greets the hub and sends the request in one write: the hub reads them together.
// The call's deadline starts here, as a hub that reads nothing could hold the write.
std::expected<SentRequest, IoError> send_request(std::string_view endpoint, std::string_view kind,
                                                 std::string_view session_id,
                                                 std::uint64_t from_version,
                                                 const ClientLimits& limits) {
  auto stream = platform::connect(endpoint);
  if (!stream) return std::unexpected(stream.error());
  std::string frames;
  frames.reserve(1000);  // both fit, from the allocator's fast path
  if (auto hello = append_hello(frames, Role::brain); !hello) return std::unexpected(hello.error());
  const DigestReq req{std::string(session_id), from_version, DigestOverride{}};
  if (auto r = append_frame(frames, kind, req); !r) return std::unexpected(r.error());
  const auto deadline = deadline_after(limits.reply);
  DeadlineStream sending(*stream, deadline, not_taken);
  if (auto sent = send_frame_bytes(sending, frames); !sent) return std::unexpected(sent.error());
  return SentRequest{std::move(*stream), deadline};
}

// The stream waits without limit from now on.
std::expected<void, IoError> wait_idle(platform::LocalStream& stream) {
  return stream.set_time_limits(std::chrono::milliseconds{0}, std::chrono::milliseconds{0});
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
    std::string_view endpoint, std::string_view session_id, const ClientLimits& limits) {
  auto sent = send_request(endpoint, snapshot_kind, session_id, 0, limits);
  if (!sent) return std::unexpected(sent.error());
  DeadlineStream answer(sent->stream, sent->deadline, no_reply);
  auto reply = receive_frame(answer);
  if (!reply) return std::unexpected(reply.error());
  // The one frame that comes back is the reply, whatever kind it claims to be.
  auto result = reply->payload_as<DigestResult>();
  if (!result) return std::unexpected(result.error());
  if (!result->digest) return std::nullopt;
  return std::pair{std::move(*result->digest), result->version};
}

std::expected<void, IoError> request_reproject(std::string_view endpoint,
                                               std::string_view session_id,
                                               const ClientLimits& limits) {
  auto sent = send_request(endpoint, reproject_kind, session_id, 0, limits);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<void, IoError> request_subscribe(std::string_view endpoint,
                                               std::string_view session_id,
                                               std::uint64_t from_version,
                                               const UpdateCallback& on_update,
                                               const ClientLimits& limits) {
  auto sent = send_request(endpoint, subscribe_kind, session_id, from_version, limits);
  if (!sent) return std::unexpected(sent.error());
  platform::LocalStream& stream = sent->stream;
  // From version 0 the first delta is the hub's answer, due by the call's deadline as it may be
  // building; after it, or from a later version, the session may never change again.
  std::optional<DeadlineStream> answer;  // while the answer is awaited
  if (from_version == 0) {
    answer.emplace(stream, sent->deadline, no_reply);
  } else if (auto idle = wait_idle(stream); !idle) {
    return idle;
  }
  Frame frame;  // one for the feed, so that deltas after the first allocate nothing to be read
  for (;;) {
    platform::ByteStream& feed = answer ? static_cast<platform::ByteStream&>(*answer) : stream;
    // However the feed ends (the hub closing, a broken frame), the subscription is over; only an
    // answer that never came is an error.
    if (auto got = receive_frame(feed, frame); !got) {
      if (answer && got.error().kind == IoErrorKind::timed_out) return got;
      return {};
    }
    if (frame.kind != delta_kind) continue;
    auto update = frame.payload_as<DigestUpdate>();
    if (!update) return std::unexpected(update.error());
    if (answer) {
      if (auto idle = wait_idle(stream); !idle) return idle;
      answer.reset();
    }
    if (!on_update(*update)) return {};
  }
}

}  // namespace kav::daemon
