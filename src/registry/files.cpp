#include "registry/files.hpp"

#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/unicode.hpp"
#include "platform/file_replace.hpp"

namespace kav::registry {

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (s.size() - pos < len || !is_valid_utf8(s.substr(pos, len))) return 0;
  return len;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = utf8_sequence_length(bytes, pos);
    if (len == 0) {
      append_utf8(out, U'\uFFFD');
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
}

template <typename Unit>
void append_lossy_utf16(std::string& out, std::basic_string_view<Unit> units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto u = static_cast<char32_t>(static_cast<std::make_unsigned_t<Unit>>(units[i]));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      const auto low = static_cast<char32_t>(static_cast<std::make_unsigned_t<Unit>>(units[i + 1]));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : u);
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  using Unit = std::filesystem::path::value_type;
  std::string out;
  const std::basic_string_view<Unit> native(path.native());
  if constexpr (sizeof(Unit) == 1) {
    append_lossy_utf8(
        out, std::string_view(reinterpret_cast<const char*>(native.data()), native.size()));
  } else {
    append_lossy_utf16(out, native);
  }
  return out;
}

std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, max_registry_file_bytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_data, "'" + path_text(path) + "' is not valid UTF-8 text"));
  }
  return bytes;
}

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

std::string profile_file_name(std::string_view profile) { return std::string(profile) + ".toml"; }

}  // namespace kav::registry
