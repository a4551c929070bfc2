#pragma once

// A frame's bytes, length included, written once for a caller that sends the same frame to many
// peers.

#include <expected>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "daemon/frame.hpp"
#include "platform/local_socket.hpp"

namespace kav::daemon {

namespace detail {
class TextSink final : public platform::ByteStream {
 public:
  std::string bytes;
  std::expected<std::size_t, IoError> read(void*, std::size_t) override { return 0; }
  std::expected<std::size_t, IoError> write(const void* data, std::size_t size) override {
    bytes.append(static_cast<const char*>(data), size);
    return size;
  }
  std::expected<void, IoError> flush() override { return {}; }
};
}  // namespace detail

// The frame send_frame would send, or its error (text that is not UTF-8, a body over the limit).
template <class T>
std::expected<std::string, IoError> frame_text(std::string_view kind, const T& payload) {
  detail::TextSink sink;
  if (auto sent = send_frame(sink, kind, payload); !sent) return std::unexpected(sent.error());
  return std::move(sink.bytes);
}

}  // namespace kav::daemon
