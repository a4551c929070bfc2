#pragma once

// Frames on the daemon's local socket: a 4-byte big-endian body length, then the compact JSON text
// of one Envelope.

#include <cstddef>
#include <cstdint>
#include <expected>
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
