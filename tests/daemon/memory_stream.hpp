#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "platform/local_socket.hpp"

namespace kav::daemon::testing {

// An in-memory stream: reads come from `input`, writes go to `output`. Transfers can be cut
// into small chunks and interrupted, to exercise the whole-buffer loops.
class MemoryStream final : public platform::ByteStream {
 public:
  std::string input;
  std::size_t read_pos = 0;
  std::string output;
  std::size_t max_chunk = std::numeric_limits<std::size_t>::max();
  int interrupts = 0;          // this many calls fail with `interrupted` first
  bool accepts_writes = true;  // false: every write takes 0 bytes
  int flushes = 0;

  explicit MemoryStream(std::string in = {}) : input(std::move(in)) {}

  std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override {
    if (interrupts > 0) return interrupted();
    std::size_t n = std::min({size, input.size() - read_pos, max_chunk});
    std::memcpy(buffer, input.data() + read_pos, n);
    read_pos += n;
    return n;
  }

  std::expected<std::size_t, IoError> write(const void* data, std::size_t size) override {
    if (interrupts > 0) return interrupted();
    if (!accepts_writes) return 0;
    std::size_t n = std::min(size, max_chunk);
    output.append(static_cast<const char*>(data), n);
    return n;
  }

  std::expected<void, IoError> flush() override {
    ++flushes;
    return {};
  }

 private:
  std::unexpected<IoError> interrupted() {
    --interrupts;
    return std::unexpected(IoError(IoErrorKind::interrupted, "interrupted"));
  }
};

// The four length bytes of a frame, big-endian.
inline std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline std::string frame_bytes(std::string_view body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace kav::daemon::testing
