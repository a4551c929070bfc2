#pragma once

// Frames on the daemon's local socket: a 4-byte big-endian body length, then the compact JSON text
// of one Envelope.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "common/io_error.hpp"
#include "common/json_schema.hpp"
#include "common/schema.hpp"
#include "platform/local_socket.hpp"

namespace kav::daemon {

inline constexpr std::uint32_t wire_protocol_version = 1;
// The largest body either side accepts (16 MiB).
inline constexpr std::size_t max_frame_body = 16 * 1024 * 1024;

struct Envelope {
  std::uint32_t protocol_version = 0;
  std::string kind;
  json::Value payload;  // the kind's payload record, already a JSON value

  Envelope() = default;
  // The envelope the system sends: protocol version 1.
  Envelope(std::string_view kind_, json::Value payload_)
      : protocol_version(wire_protocol_version), kind(kind_), payload(std::move(payload_)) {}

  bool operator==(const Envelope&) const = default;
};

// A frame as it arrives: the envelope read by the envelope's rules, its payload left as tokens
// until the receiver reads it as the record its kind names, without an in-memory value between.
class Frame {
 public:
  std::uint32_t protocol_version = 0;
  std::string kind;

  // The payload read as T by the rules of an in-memory value: a repeated key keeps its last
  // value. A missing payload reads as null.
  template <class T>
  std::expected<T, IoError> payload_as() const;
  json::Value payload_value() const;

 private:
  friend std::expected<Frame, IoError> receive_frame(platform::ByteStream& stream);

  std::unique_ptr<std::string> body_;  // the tokens view it: it must not move
  json::TokenList tokens_;
  std::size_t first_ = 0;  // the payload's tokens [first_, last_); empty when it is missing
  std::size_t last_ = 0;
};

std::expected<Frame, IoError> receive_frame(platform::ByteStream& stream);

// Sends one frame of the system's protocol version whose payload is `payload` written straight
// into the frame's text.
template <class T>
std::expected<void, IoError> send_frame(platform::ByteStream& stream, std::string_view kind,
                                        const T& payload);

std::expected<void, IoError> write_frame(platform::ByteStream& stream, const Envelope& envelope);
std::expected<Envelope, IoError> read_frame(platform::ByteStream& stream);

// Blocking whole-buffer transfers. A stream that ends early gives unexpected_eof "failed to fill
// whole buffer"; one that takes no bytes gives write_zero "failed to write whole buffer".
std::expected<void, IoError> read_exact(platform::ByteStream& stream, void* buffer,
                                        std::size_t size);
std::expected<void, IoError> write_all(platform::ByteStream& stream, const void* data,
                                       std::size_t size);

// A JSON reader's failure as the I/O error that frame users see.
IoError invalid_data(const json::JsonError& error);

namespace detail {
// Fills in the length before the frame's first four bytes and sends it in one write.
std::expected<void, IoError> send_frame_text(platform::ByteStream& stream, std::string& frame);
// The frame up to its payload, four bytes kept in front for the length.
std::expected<std::string, IoError> frame_head(std::uint32_t protocol_version,
                                               std::string_view kind);
}  // namespace detail

template <class T>
std::expected<T, IoError> Frame::payload_as() const {
  auto payload = last_ == first_ ? json::read_value<T>(json::Value(nullptr))
                                 : json::read_tokens_as_value<T>(tokens_, first_, last_);
  if (!payload) return std::unexpected(invalid_data(payload.error()));
  return std::move(*payload);
}

template <class T>
std::expected<void, IoError> send_frame(platform::ByteStream& stream, std::string_view kind,
                                        const T& payload) {
  auto frame = detail::frame_head(wire_protocol_version, kind);
  if (!frame) return std::unexpected(frame.error());
  if (!json::append_text(*frame, payload)) {
    return std::unexpected(invalid_data(json::not_utf8_error()));
  }
  *frame += '}';
  return detail::send_frame_text(stream, *frame);
}

}  // namespace kav::daemon

// Any JSON value, kept as it is. Nesting is capped so that a hostile frame cannot exhaust the
// stack of whoever walks the value later.
template <>
struct kav::json::JsonCodec<kav::json::Value> {
  static constexpr std::size_t max_depth = 128;
  static bool read(Reader& r, Value& out);
  static Value write(const Value& value) { return value; }
};

template <>
struct kav::schema::Schema<kav::daemon::Envelope> {
  using T = kav::daemon::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields =
      std::tuple{required("protocol_version", &T::protocol_version), required("kind", &T::kind),
                 defaulted("payload", &T::payload)};
};

template <>
struct kav::schema::DebugForm<kav::json::Value> {
  static void append(std::string& out, const kav::json::Value& value);
};
