#include "platform/file_replace.hpp"

#include <algorithm>
#include <exception>

namespace kav::platform {

IoError not_a_regular_file(std::string_view what, std::string_view type) {
  return IoError(IoErrorKind::invalid_input,
                 std::string(what) + ": " + std::string(type) + ", not a regular file");
}

std::expected<std::string, IoError> read_bounded(std::uint64_t size_hint, std::size_t max_bytes,
                                                 const std::function<std::string()>& what,
                                                 const ReadSome& read_some, bool short_read_ends) {
  auto too_large = [&] {
    return std::unexpected(
        IoError(IoErrorKind::invalid_data,
                what() + " is larger than " + std::to_string(max_bytes) + " bytes"));
  };
  if (size_hint > max_bytes) return too_large();
  // One byte more than the size lets the read that finds the end go without regrowth.
  std::size_t room = static_cast<std::size_t>(size_hint) + 1;
  std::string content;
  std::size_t done = 0;
  for (;;) {
    if (done == room) {
      if (done > max_bytes) return too_large();
      room = std::min(max_bytes + 1, done * 2);
    }
    // The bytes read go straight into the string's own room, which is never filled beforehand;
    // what the string holds after the call is exactly what was read.
    std::expected<std::size_t, IoError> n = 0;
    std::exception_ptr thrown;
    content.resize_and_overwrite(room, [&](char* at, std::size_t) noexcept {
      try {
        n = read_some(at + done, room - done);
      } catch (...) {
        thrown = std::current_exception();
      }
      return done + (n ? *n : 0);
    });
    if (thrown) std::rethrow_exception(thrown);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    const bool short_read = done + *n < room;
    done += *n;
    // Less than the size said is never taken for the end without a read that finds nothing.
    if (short_read_ends && short_read && done >= size_hint) break;
  }
  return content;
}

std::expected<std::uint64_t, IoError> file_tail_start(std::uint64_t size, std::size_t max_bytes,
                                                      std::uint64_t max_file_bytes,
                                                      std::string_view what) {
  if (size > max_file_bytes) {
    return std::unexpected(IoError(IoErrorKind::invalid_data, std::string(what) + ": larger than " +
                                                                  std::to_string(max_file_bytes)));
  }
  return size - std::min<std::uint64_t>(size, max_bytes);
}

}  // namespace kav::platform
