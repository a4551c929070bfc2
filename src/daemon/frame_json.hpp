#pragma once

// Frame payloads as records: read from a received frame's tokens, written straight into the
// frame's text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/json_schema.hpp"
#include "common/json_tokens.hpp"
#include "daemon/frame.hpp"
#include "platform/local_socket.hpp"

namespace kav::daemon {

struct Frame::Body {
  std::string text;  // the tokens view it: a Body never moves
  json::TokenList tokens;
  std::size_t first = 0;  // the payload's tokens [first, last); empty when it is missing
  std::size_t last = 0;

  // Empties it for the next frame, keeping its buffers while they hold 64 KiB at most.
  void recycle();
};

template <class T>
std::expected<T, IoError> Frame::payload_as() const {
  const bool missing = !body_ || body_->last == body_->first;
  auto payload = missing ? json::read_value<T>(json::Value(nullptr))
                         : json::read_tokens_as_value<T>(body_->tokens, body_->first, body_->last);
  if (!payload) return std::unexpected(invalid_data(payload.error()));
  return std::move(*payload);
}

// Appends the whole frame of the system's protocol version, length included, whose payload is
// `payload` written straight into the frame's text; or gives its error (text that is not UTF-8, a
// body over the limit), `out` then holding a part of the frame. Frames appended one after the
// other leave in one write.
template <class T>
std::expected<void, IoError> append_frame(std::string& out, std::string_view kind,
                                          const T& payload) {
  const std::size_t start = out.size();
  if (auto head = detail::append_frame_head(out, wire_protocol_version, kind); !head) return head;
  if (!json::append_text(out, payload))
    return std::unexpected(invalid_data(json::not_utf8_error()));
  out += '}';
  return detail::seal_frame(out, start);
}

// The whole frame as append_frame writes it, alone. Written once, it can go to many peers.
template <class T>
std::expected<std::string, IoError> frame_text(std::string_view kind, const T& payload) {
  std::string frame;
  // Requests and control frames fit, and the allocator serves this size from its fast path;
  // large payloads are written once per version and can afford to regrow.
  frame.reserve(1000);
  if (auto r = append_frame(frame, kind, payload); !r) return std::unexpected(r.error());
  return frame;
}

// Sends one frame of kind `kind` whose payload is `payload`, in one write.
template <class T>
std::expected<void, IoError> send_frame(platform::ByteStream& stream, std::string_view kind,
                                        const T& payload) {
  auto frame = frame_text(kind, payload);
  if (!frame) return std::unexpected(frame.error());
  return send_frame_bytes(stream, *frame);
}

}  // namespace kav::daemon
