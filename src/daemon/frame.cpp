#include "daemon/frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/deadline.hpp"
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

DeadlineStream::DeadlineStream(platform::ByteStream& stream,
                               std::chrono::steady_clock::time_point deadline, std::string what)
    : stream_(stream), deadline_(deadline), what_(std::move(what)) {}

DeadlineStream::DeadlineStream(platform::ByteStream& stream, std::chrono::milliseconds limit,
                               std::string what)
    : DeadlineStream(stream, deadline_after(limit), std::move(what)) {}

std::unexpected<IoError> DeadlineStream::late(const IoError* cause) const {
  IoError error(IoErrorKind::timed_out, what_);
  return std::unexpected(cause ? error.with_inner(*cause) : error);
}

template <class Call>
std::expected<std::size_t, IoError> DeadlineStream::within_deadline(Call call) {
  if (deadline_ == no_deadline) {
    if (auto unlimited = stream_.set_time_limits({}, {}); !unlimited) {
      return std::unexpected(unlimited.error());
    }
    return call();
  }
  for (;;) {
    const auto left = time_left(deadline_);
    if (left.count() <= 0) return late(nullptr);
    if (auto armed = stream_.set_time_limits(left, left); !armed) {
      return std::unexpected(armed.error());
    }
    auto n = call();
    if (n || n.error().kind != IoErrorKind::timed_out) return n;
    // Only the clock says the deadline has passed: the stream's own wait may have ended early.
    if (std::chrono::steady_clock::now() >= deadline_) return late(&n.error());
  }
}

std::expected<std::size_t, IoError> DeadlineStream::read(void* buffer, std::size_t size) {
  return within_deadline([&] { return stream_.read(buffer, size); });
}

std::expected<std::size_t, IoError> DeadlineStream::write(const void* data, std::size_t size) {
  return within_deadline([&] { return stream_.write(data, size); });
}

std::expected<void, IoError> DeadlineStream::flush() { return stream_.flush(); }

namespace detail {

std::expected<void, IoError> append_frame_head(std::string& out, std::uint32_t protocol_version,
                                               std::string_view kind) {
  // The first four bytes are kept for the length, so that the frame leaves in one write without a
  // copy (two writes would wake the reader twice).
  out.append(4, '\0');
  out += "{\"protocol_version\":";
  out += std::to_string(protocol_version);
  out += ",\"kind\":";
  if (!json::append_string(out, kind)) return std::unexpected(invalid_data(json::not_utf8_error()));
  out += ",\"payload\":";
  return {};
}

std::expected<void, IoError> seal_frame(std::string& out, std::size_t start) {
  const std::size_t body = out.size() - start - 4;
  if (body > max_frame_body) return std::unexpected(frame_too_large(body));
  out[start] = static_cast<char>(body >> 24);
  out[start + 1] = static_cast<char>(body >> 16);
  out[start + 2] = static_cast<char>(body >> 8);
  out[start + 3] = static_cast<char>(body);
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

// Just past the envelope member's value that starts at token `first`. The envelope is the whole
// text, so when that member is its last (as every writer puts the payload) the value ends at the
// envelope's closing brace, the last token: that is known by counting the members before it, a
// few small ones, instead of the brackets of a payload that may be large.
std::size_t payload_end(const json::TokenList& list, std::size_t first) {
  const auto& tokens = list.tokens;
  if (first < 2 || tokens[0].type != json::TokenType::begin_object) {
    return json::value_end(list, first);
  }
  // Member by member up to this one's key at first - 1: a key, then its value.
  std::size_t members = 1;
  for (std::size_t key = 1; key + 1 < first; key = json::value_end(list, key + 1)) ++members;
  if (members == tokens[0].size) return tokens.size() - 1;
  return json::value_end(list, first);
}

}  // namespace

}  // namespace kav::daemon

template <>
struct kav::json::JsonCodec<kav::daemon::PayloadSpan> {
  static bool read(Reader& r, kav::daemon::PayloadSpan& out) {
    out.first = r.position();
    if (out.tokens) {
      r.rewind(kav::daemon::payload_end(*out.tokens, out.first));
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

void Frame::Body::recycle() {
  // What a large frame grew is let go rather than held while the connection waits.
  constexpr std::size_t kept_bytes = 64 * 1024;
  if (text.capacity() + tokens.held_bytes() > kept_bytes) {
    *this = Body();
    return;
  }
  text.clear();
  tokens.clear();
  first = 0;
  last = 0;
}

Frame::Frame() = default;
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;

std::expected<void, IoError> receive_frame(platform::ByteStream& stream, Frame& frame,
                                           std::size_t max_body) {
  frame.protocol_version = 0;
  frame.kind.clear();
  try {
    if (frame.body_) {
      frame.body_->recycle();
    } else {
      frame.body_ = std::make_unique<Frame::Body>();
    }
    std::array<unsigned char, 4> length{};
    if (auto r = read_exact(stream, length.data(), length.size()); !r) return r;
    const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                          (std::size_t{length[2]} << 8) | std::size_t{length[3]};
    // Checked before anything is allocated: a peer cannot make us reserve more than the limit.
    if (n > std::min(max_body, max_frame_body)) return std::unexpected(frame_too_large(n));
    Frame::Body& body = *frame.body_;
    if (auto r = read_body(stream, n, body.text); !r) return r;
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
    return {};
  } catch (const std::bad_alloc&) {
    // Many peers at once can exhaust memory: that ends this connection, not the process.
    frame.body_.reset();
    return std::unexpected(IoError(IoErrorKind::other, json::out_of_memory_error().message));
  }
}

std::expected<Frame, IoError> receive_frame(platform::ByteStream& stream, std::size_t max_body) {
  Frame frame;
  if (auto r = receive_frame(stream, frame, max_body); !r) return std::unexpected(r.error());
  return frame;
}

}  // namespace kav::daemon
