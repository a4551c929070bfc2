#include "daemon/frame.hpp"

#include <algorithm>
#include <array>

#include "daemon/frame_json.hpp"

namespace kav::daemon {

namespace {

IoError frame_too_large(std::size_t length) {
  return IoError(IoErrorKind::invalid_data,
                 "frame too large: " + std::to_string(length) + " bytes");
}

// The announced length is only a claim: the buffer grows with the bytes that actually arrive, so a
// peer that announces 16 MiB and stalls costs what it sent, not what it announced.
std::expected<void, IoError> read_body(platform::ByteStream& stream, std::size_t n,
                                       std::string& body) {
  constexpr std::size_t first_step = 64 * 1024;
  std::expected<void, IoError> result;
  while (result && body.size() < n) {
    const std::size_t got = body.size();
    const std::size_t room = std::min(n, std::max(first_step, got * 2));
    // Not zero-filled first: the read overwrites the whole new room, or the body ends there. The
    // size passed to the callback is not used: some library versions pass more than was asked.
    body.resize_and_overwrite(room, [&](char* data, std::size_t) {
      result = read_exact(stream, data + got, room - got);
      return result ? room : got;
    });
  }
  return result;
}

}  // namespace

IoError invalid_data(const json::JsonError& error) {
  return IoError(IoErrorKind::invalid_data, error.to_string());
}

std::expected<void, IoError> read_exact(platform::ByteStream& stream, void* buffer,
                                        std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    auto n = stream.read(out + got, size - got);
    if (!n) {
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0)
      return std::unexpected(IoError(IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
    got += *n;
  }
  return {};
}

std::expected<void, IoError> write_all(platform::ByteStream& stream, const void* data,
                                       std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t put = 0;
  while (put < size) {
    auto n = stream.write(in + put, size - put);
    if (!n) {
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0)
      return std::unexpected(IoError(IoErrorKind::write_zero, "failed to write whole buffer"));
    put += *n;
  }
  return {};
}

namespace detail {

std::expected<std::string, IoError> frame_head(std::uint32_t protocol_version,
                                               std::string_view kind) {
  // The first four bytes are kept for the length, so that the frame leaves in one write without a
  // copy (two writes would wake the reader twice).
  std::string frame(4, '\0');
  // Requests and control frames fit, and the allocator serves this size from its fast path;
  // large payloads are written once per version and can afford to regrow.
  frame.reserve(1000);
  frame += "{\"protocol_version\":";
  frame += std::to_string(protocol_version);
  frame += ",\"kind\":";
  if (!json::append_string(frame, kind))
    return std::unexpected(invalid_data(json::not_utf8_error()));
  frame += ",\"payload\":";
  return frame;
}

std::expected<void, IoError> seal_frame(std::string& frame) {
  const std::size_t body = frame.size() - 4;
  if (body > max_frame_body) return std::unexpected(frame_too_large(body));
  frame[0] = static_cast<char>(body >> 24);
  frame[1] = static_cast<char>(body >> 16);
  frame[2] = static_cast<char>(body >> 8);
  frame[3] = static_cast<char>(body);
  return {};
}

}  // namespace detail

std::expected<void, IoError> send_frame_bytes(platform::ByteStream& stream,
                                              std::string_view frame) {
  if (auto r = write_all(stream, frame.data(), frame.size()); !r) return r;
  return stream.flush();
}

namespace {

// Where an envelope's payload lies among the frame's tokens.
struct PayloadSpan {
  const json::TokenList* tokens = nullptr;  // the frame's, set before reading
  std::size_t first = 0;
  std::size_t last = 0;
  bool operator==(const PayloadSpan&) const = default;
};

// The envelope {"protocol_version", "kind", "payload"} as read off the wire, the payload kept as
// a token span. Its errors name it "Envelope".
struct EnvelopeHead {
  std::uint32_t protocol_version = 0;
  std::string kind;
  PayloadSpan payload;
};

}  // namespace

}  // namespace kav::daemon

template <>
struct kav::json::JsonCodec<kav::daemon::PayloadSpan> {
  static bool read(Reader& r, kav::daemon::PayloadSpan& out) {
    out.first = r.position();
    if (out.tokens) {
      r.rewind(kav::json::value_end(*out.tokens, out.first));
    } else {
      r.skip_value();
    }
    out.last = r.position();
    return true;
  }
};

template <>
struct kav::schema::Schema<kav::daemon::EnvelopeHead> {
  using T = kav::daemon::EnvelopeHead;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields =
      std::tuple{required("protocol_version", &T::protocol_version), required("kind", &T::kind),
                 defaulted("payload", &T::payload)};
};

namespace kav::daemon {

Frame::Frame() = default;
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;

std::expected<Frame, IoError> receive_frame(platform::ByteStream& stream) {
  std::array<unsigned char, 4> length{};
  if (auto r = read_exact(stream, length.data(), length.size()); !r) {
    return std::unexpected(r.error());
  }
  const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                        (std::size_t{length[2]} << 8) | std::size_t{length[3]};
  // Checked before anything is allocated: a peer cannot make us reserve more than the limit.
  if (n > max_frame_body) return std::unexpected(frame_too_large(n));
  try {
    Frame frame;
    frame.body_ = std::make_unique<Frame::Body>();
    Frame::Body& body = *frame.body_;
    if (auto r = read_body(stream, n, body.text); !r) return std::unexpected(r.error());
    if (auto err = json::tokenize(body.text, body.tokens)) {
      return std::unexpected(invalid_data(*err));
    }
    json::Reader reader(body.tokens);
    EnvelopeHead head;
    head.payload.tokens = &body.tokens;
    if (!json::read_into(reader, head)) return std::unexpected(invalid_data(reader.take_error()));
    frame.protocol_version = head.protocol_version;
    frame.kind = std::move(head.kind);
    body.first = head.payload.first;
    body.last = head.payload.last;
    return frame;
  } catch (const std::bad_alloc&) {
    // Many peers at once can exhaust memory: that ends this connection, not the process.
    return std::unexpected(IoError(IoErrorKind::other, json::out_of_memory_error().message));
  }
}

}  // namespace kav::daemon
