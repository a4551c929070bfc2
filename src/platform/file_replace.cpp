#include "platform/file_replace.hpp"

#include <algorithm>

namespace kav::platform {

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
  std::string content;
  content.resize(static_cast<std::size_t>(size_hint) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) {
      if (done > max_bytes) return too_large();
      content.resize(std::min(max_bytes + 1, done * 2));
    }
    const std::size_t room = content.size() - done;
    auto n = read_some(content.data() + done, room);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    done += *n;
    if (short_read_ends && *n < room) break;
  }
  content.resize(done);
  return content;
}

std::expected<std::string, IoError> read_bounded(std::uint64_t size_hint, std::size_t max_bytes,
                                                 std::string_view what, const ReadSome& read_some) {
  return read_bounded(
      size_hint, max_bytes, [&] { return std::string(what); }, read_some, false);
}

}  // namespace kav::platform
