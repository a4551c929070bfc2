#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "common/io_error.hpp"
#include "platform/handle.hpp"

namespace kav::platform {

// A blocking byte stream. The frame codec works on this interface so that it can run over a local
// socket as well as over an in-memory buffer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at most `size` bytes; 0 means the peer has closed its end. An interrupted call fails
  // with IoErrorKind::interrupted and may be repeated.
  virtual std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) = 0;

  // Writes at most `size` bytes and returns how many were taken (0 only when nothing could be).
  virtual std::expected<std::size_t, IoError> write(const void* data, std::size_t size) = 0;

  virtual std::expected<void, IoError> flush() = 0;

  // Limits how long one read or one write may wait for the peer; a call that waits longer fails
  // with IoErrorKind::timed_out. Zero means no limit. Streams that never wait ignore it.
  virtual std::expected<void, IoError> set_time_limits(std::chrono::milliseconds /*read*/,
                                                       std::chrono::milliseconds /*write*/) {
    return {};
  }

  // For a stream that is no longer read: whether the peer has hung up entirely or the connection
  // has broken, found without waiting. A peer that has only ended its sending is still there, as
  // a reader. Whatever the peer sent meanwhile is read and dropped on the way, a bounded amount
  // per call. Streams that cannot tell say no.
  virtual std::expected<bool, IoError> peer_closed() { return false; }
};

// One connected end of a local socket; closed when destroyed. Owned by one thread at a time.
// Reads are buffered: a frame's length and body, and a greeting followed by a request, arrive in
// one system call instead of one each.
class LocalStream final : public ByteStream {
 public:
  LocalStream() = default;
  explicit LocalStream(OwnedHandle handle) : handle_(std::move(handle)) {}
  ~LocalStream() override = default;
  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override;
  std::expected<std::size_t, IoError> write(const void* data, std::size_t size) override;
  // Writes are handed straight to the OS, so this has nothing to push out.
  std::expected<void, IoError> flush() override;

  bool is_open() const { return handle_.is_valid(); }

  std::expected<bool, IoError> peer_closed() override;

  // A new stream has no limits. A read or write whose bytes, or room, are there costs no more with
  // a limit than without; one that has to wait fails as timed_out only once it has waited its
  // whole limit. A limit bounds one call, which ends as soon as any bytes have moved: a peer that
  // trickles can hold a caller that makes many calls for many limits. One limit for a whole
  // exchange is the daemon's DeadlineStream.
  std::expected<void, IoError> set_time_limits(std::chrono::milliseconds read,
                                               std::chrono::milliseconds write) override;

 private:
  friend std::expected<LocalStream, IoError> connect(std::string_view name);

  static constexpr std::size_t read_buffer_size = 64 * 1024;

  // The system's own read.
  std::expected<std::size_t, IoError> read_os(void* buffer, std::size_t size);
  // The read buffer, its bytes dropped, to read into what is to be dropped too.
  unsigned char* drop_buffer();
  // How many reads one peer_closed makes at most to drop what the peer sent.
  static constexpr int drop_reads = 16;

  OwnedHandle handle_;
  std::chrono::milliseconds read_limit_{0};  // as last set
  std::chrono::milliseconds write_limit_{0};
  OwnedHandle io_event_;  // where calls complete by an event: one for all, made on first use
  std::unique_ptr<unsigned char[]> read_buffer_;  // allocated on the first small read
  std::size_t buffered_begin_ = 0;                // unread bytes are [begin, end)
  std::size_t buffered_end_ = 0;
};

// A local-socket endpoint bound to a name. Only processes of the same user are let in: on Linux a
// peer of another uid is closed without a word and accept waits for the next; on Windows the pipe's
// access list admits the current user alone and remote clients are rejected.
class LocalListener {
 public:
  LocalListener() = default;
  ~LocalListener();
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Blocks until a peer of the same user connects. Several threads may wait here at once; each
  // connection goes to one of them.
  std::expected<LocalStream, IoError> accept();

  // Whether an error of accept is one that passes (out of descriptors, handles or memory, or a
  // connection aborted before it was taken), so that accepting again later may succeed.
  static bool is_temporary(const IoError& accept_error);

 private:
  friend std::expected<LocalListener, IoError> listen(std::string_view name);
  struct State;
  explicit LocalListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How long connect waits for the server to take the connection: a server whose backlog is full,
// or whose pipe instances are all taken, fails it as timed out rather than holding the caller.
inline constexpr std::chrono::milliseconds connect_limit{5'000};

// Linux: the abstract-namespace Unix stream socket `name`. Windows: the named pipe
// \\.\pipe\<name>. The name is used as given.
std::expected<LocalListener, IoError> listen(std::string_view name);
std::expected<LocalStream, IoError> connect(std::string_view name);

}  // namespace kav::platform
