#include "platform/file_replace.hpp"

#include <algorithm>

namespace kav::platform {

std::expected<std::string, IoError> read_bounded(
    std::uint64_t size_hint, std::size_t max_bytes, std::string_view what,
    const std::function<std::expected<std::size_t, IoError>(char*, std::size_t)>& read_some) {
  auto too_large = [&] {
    return std::unexpected(
        IoError(IoErrorKind::invalid_data,
                std::string(what) + " is larger than " + std::to_string(max_bytes) + " bytes"));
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
    auto n = read_some(content.data() + done, content.size() - done);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    done += *n;
  }
  content.resize(done);
  return content;
}

}  // namespace kav::platform
