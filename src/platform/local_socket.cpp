/*
 * LocalStream's moves and its buffered reads, which read_os fills through a 64 KiB buffer. A
 * moved-from stream keeps zero limits and an empty buffer window. drop_buffer empties the window
 * and hands out the buffer as scratch space for data that is to be thrown away.
 */
#include "platform/local_socket.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kav::platform {

LocalStream::LocalStream(LocalStream&& other) noexcept
    : handle_(std::move(other.handle_)),
      read_limit_(std::exchange(other.read_limit_, std::chrono::milliseconds{0})),
      write_limit_(std::exchange(other.write_limit_, std::chrono::milliseconds{0})),
      io_event_(std::move(other.io_event_)),
      read_buffer_(std::move(other.read_buffer_)),
      buffered_begin_(std::exchange(other.buffered_begin_, 0)),
      buffered_end_(std::exchange(other.buffered_end_, 0)) {}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    handle_ = std::move(other.handle_);
    read_limit_ = std::exchange(other.read_limit_, std::chrono::milliseconds{0});
    write_limit_ = std::exchange(other.write_limit_, std::chrono::milliseconds{0});
    io_event_ = std::move(other.io_event_);
    read_buffer_ = std::move(other.read_buffer_);
    buffered_begin_ = std::exchange(other.buffered_begin_, 0);
    buffered_end_ = std::exchange(other.buffered_end_, 0);
  }
  return *this;
}

std::expected<std::size_t, IoError> LocalStream::read(void* buffer, std::size_t size) {
  if (size == 0) return 0;
  if (buffered_begin_ == buffered_end_) {
    // A large read goes straight to the caller's memory; a small one fills the buffer with
    // whatever has arrived.
    if (size >= read_buffer_size) return read_os(buffer, size);
    if (!read_buffer_)
      read_buffer_ = std::make_unique_for_overwrite<unsigned char[]>(read_buffer_size);
    // Asks for a whole buffer but takes whatever has arrived: a read of 100 bytes that finds 300
    // waiting returns 100 and leaves 200 for the next calls, which need no system call.
    auto n = read_os(read_buffer_.get(), read_buffer_size);
    if (!n) return n;
    buffered_begin_ = 0;
    buffered_end_ = *n;
    // A 0 from read_os means the peer closed; the window stays empty.
    if (*n == 0) return 0;
  }
  const std::size_t take = std::min(size, buffered_end_ - buffered_begin_);
  std::memcpy(buffer, read_buffer_.get() + buffered_begin_, take);
  buffered_begin_ += take;
  return take;
}

unsigned char* LocalStream::drop_buffer() {
  buffered_begin_ = buffered_end_ = 0;
  if (!read_buffer_)
    read_buffer_ = std::make_unique_for_overwrite<unsigned char[]>(read_buffer_size);
  return read_buffer_.get();
}

}  // namespace kav::platform
