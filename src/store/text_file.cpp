#include "store/text_file.hpp"

#include "common/unicode.hpp"
#include "platform/file_replace.hpp"

namespace kav::store {

namespace {

// Far beyond any file the store writes; a file this large is damaged or not ours.
constexpr std::size_t max_text_file_bytes = std::size_t{1} << 30;

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path, max_text_file_bytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return *std::move(text);
}

std::expected<void, json::JsonError> reject_byte_order_mark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(json::JsonError{"expected value", 1, 1});
  }
  return {};
}

}  // namespace kav::store
