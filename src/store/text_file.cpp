#include "store/text_file.hpp"

#include <fstream>

#include "common/unicode.hpp"

namespace kav::store {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::expected<void, json::JsonError> reject_byte_order_mark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::JsonError{"expected value", 1, 1});
  }
  return {};
}

}  // namespace kav::store
