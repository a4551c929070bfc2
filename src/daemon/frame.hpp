#pragma once

// Frames on the daemon's local socket: a 4-byte big-endian body length, then the compact JSON text
// {"protocol_version":…,"kind":…,"payload":…}. Payloads are read and written as records by the
// templates in frame_json.hpp; this header keeps the JSON library out of its includers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/json_error.hpp"
#include "platform/local_socket.hpp"

namespace kav::daemon {

inline constexpr std::uint32_t wire_protocol_version = 1;
// The largest body either side accepts (16 MiB).
inline constexpr std::size_t max_frame_body = 16 * 1024 * 1024;
// The largest body the server reads from a peer, hello included: its requests are a few hundred
// bytes, so many peers announcing large frames cost it little.
inline constexpr std::size_t max_request_body = 64 * 1024;

// A frame as it arrives: the envelope read by the envelope's rules, its payload left as tokens
// until the receiver reads it as the record its kind names (payload_as, in frame_json.hpp),
// without an in-memory value between.
class Frame {
 public:
  std::uint32_t protocol_version = 0;
  std::string kind;

  Frame();
  Frame(Frame&&) noexcept;
  Frame& operator=(Frame&&) noexcept;
  ~Frame();

  // The payload read as T by the rules of an in-memory value: a repeated key keeps its last
  // value. A missing payload reads as null.
  template <class T>
  std::expected<T, IoError> payload_as() const;

 private:
  struct Body;  // the frame's text and its tokens
  friend std::expected<void, IoError> receive_frame(platform::ByteStream& stream, Frame& frame,
                                                    std::size_t max_body);

  std::unique_ptr<Body> body_;
};

// A body announced longer than `max_body` (at most max_frame_body) is refused before it is read.
std::expected<Frame, IoError> receive_frame(platform::ByteStream& stream,
                                            std::size_t max_body = max_frame_body);
// The same into `frame`, whose buffers are reused: a connection that reads frame after frame into
// one Frame allocates nothing per frame once they have grown to its frames' size. Buffers past
// 64 KiB, grown by a large frame, are let go before the next one is read. On failure `frame`
// holds no payload.
std::expected<void, IoError> receive_frame(platform::ByteStream& stream, Frame& frame,
                                           std::size_t max_body = max_frame_body);

// Sends a frame written before (frame_text in frame_json.hpp), length included.
std::expected<void, IoError> send_frame_bytes(platform::ByteStream& stream, std::string_view frame);

// Blocking whole-buffer transfers. A stream that ends early gives unexpected_eof "failed to fill
// whole buffer"; one that takes no bytes gives write_zero "failed to write whole buffer".
std::expected<void, IoError> read_exact(platform::ByteStream& stream, void* buffer,
                                        std::size_t size);
std::expected<void, IoError> write_all(platform::ByteStream& stream, const void* data,
                                       std::size_t size);

// `stream` with one deadline for all its reads and writes from now on, so that a peer that trickles
// its bytes holds the caller no longer than a silent one. A call made or cut off past the deadline
// fails as timed_out, named by `what`; a call the stream ends as timed out before the deadline is
// made again for what is left, so that no time-out is reported early.
class DeadlineStream final : public platform::ByteStream {
 public:
  // A deadline of no_deadline is none.
  DeadlineStream(platform::ByteStream& stream, std::chrono::steady_clock::time_point deadline,
                 std::string what);
  // The deadline `limit` from now; a limit of zero, or one too large for the clock, is none.
  DeadlineStream(platform::ByteStream& stream, std::chrono::milliseconds limit, std::string what);

  std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override;
  std::expected<std::size_t, IoError> write(const void* data, std::size_t size) override;
  std::expected<void, IoError> flush() override;

 private:
  std::unexpected<IoError> late(const IoError* cause) const;
  // The read or write `call`, the stream given what is left of the time first.
  template <class Call>
  std::expected<std::size_t, IoError> within_deadline(Call call);

  platform::ByteStream& stream_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::string what_;
};

// A JSON reader's failure as the I/O error that frame users see.
IoError invalid_data(const json::JsonError& error);

namespace detail {
// Appends the frame up to its payload, four bytes kept in front for the length.
std::expected<void, IoError> append_frame_head(std::string& out, std::uint32_t protocol_version,
                                               std::string_view kind);
// Fills in the length of the frame that starts at `start` of `out`, at its four first bytes;
// fails on a body over the limit.
std::expected<void, IoError> seal_frame(std::string& out, std::size_t start);
}  // namespace detail

}  // namespace kav::daemon
