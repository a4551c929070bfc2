/*
 * Converts text between UTF-8 (or WTF-8, which also allows surrogate code points in their
 * three-byte form) and UTF-16, quotes raw bytes or units for messages, and converts filesystem
 * paths. Byte input is checked by utf8_sequence_length before next_code_point decodes it. UTF-16
 * is walked by next_utf16, which yields a lone surrogate as a value in D800–DFFF and leaves the
 * choice to its caller: is_valid_utf16 and native_to_utf8 refuse it, utf16_to_wtf8 keeps it, the
 * lossy routines replace it with U+FFFD, and the quoting escapes it. Path functions choose their
 * branch at compile time by the path's native character type.
 */
#include "platform/os_text.hpp"

#include <cctype>
#include <type_traits>

#include "common/unicode.hpp"

namespace kav::platform {

namespace {

// Decodes the sequence at `pos` and advances past it, or returns nullopt and leaves `pos`.
// Surrogate code points are accepted in their three-byte form.
std::optional<char32_t> decode_wtf8(std::string_view s, std::size_t& pos) {
  // The length check comes first so that next_code_point is reached only with a whole sequence,
  // and `pos` stays put on failure.
  if (utf8_sequence_length(s, pos, Surrogates::accepted) == 0) return std::nullopt;
  return next_code_point(s, pos);
}

// Strict UTF-8: decodes the scalar value at `pos` and advances past it, or returns nullopt and
// advances one byte.
std::optional<char32_t> decode_utf8_or_skip(std::string_view s, std::size_t& pos) {
  // Skipping one byte keeps a caller's loop moving: each bad byte gives exactly one replacement or
  // one \x escape.
  if (utf8_sequence_length(s, pos) == 0) {
    ++pos;
    return std::nullopt;
  }
  return next_code_point(s, pos);
}

void append_utf16(std::u16string& out, char32_t cp) {
  // Example: U+1F600 less 0x10000 is 0xF600; 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 &
  // 0x3FF is 0x200, giving 0xDE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    // A surrogate code point from WTF-8 goes out as a single unit, so a lone surrogate survives
    // the conversion.
    out.push_back(static_cast<char16_t>(cp));
  }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Reads one code point (or lone surrogate) from UTF-16 and advances past it.
char32_t next_utf16(std::u16string_view s, std::size_t& pos) {
  const char16_t u = s[pos++];
  // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high unit at the end or
  // before a non-low unit, and any low unit, are returned alone.
  if (is_high(u) && pos < s.size() && is_low(s[pos])) {
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[pos++] - 0xDC00);
  }
  return u;
}

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += "\\u{";
    std::string digits;
    do {
      digits.insert(digits.begin(), hex_digits[cp & 0xF]);
      cp >>= 4;
    } while (cp != 0);
    out += digits;
    out += '}';
    return;
  }
  append_utf8(out, cp);
}

}  // namespace

std::optional<std::u16string> wtf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any result: each code point takes at least as many bytes as it takes units (4 bytes
  // for 2 units at most).
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_wtf8(text, pos);
    // One bad sequence fails the whole conversion.
    if (!cp) return std::nullopt;
    append_utf16(out, *cp);
  }
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decode_utf8_or_skip(text, pos);
    if (cp) {
      append_utf16(out, *cp);
    } else {
      out.push_back(u'\uFFFD');
    }
  }
  return out;
}

std::string utf16_to_wtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A lone surrogate comes out in its three-byte form.
    append_utf8(out, next_utf16(text, pos));
  }
  return out;
}

bool is_valid_utf16(std::u16string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_utf16(text, pos);
    // Only a lone surrogate can land here, since next_utf16 combines a valid pair into a value of
    // at least 0x10000.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  }
  return true;
}

std::string quote_raw(std::string_view bytes) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const auto cp = decode_utf8_or_skip(bytes, pos);
    if (!cp) {
      // Not valid UTF-8: show the byte.
      const auto b = static_cast<unsigned char>(bytes[start]);
      out += "\\x";
      // Raw bytes are shown in uppercase hex, e.g. \xFF, unlike the lowercase code-point escapes.
      out += static_cast<char>(std::toupper(hex_digits[b >> 4]));
      out += static_cast<char>(std::toupper(hex_digits[b & 0xF]));
      continue;
    }
    append_escaped(out, *cp);
  }
  out += '"';
  return out;
}

std::string quote_raw(std::u16string_view units) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < units.size()) append_escaped(out, next_utf16(units, pos));
  out += '"';
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  using Char = std::filesystem::path::value_type;
  // Native char paths take the bytes unchanged, invalid ones included; wide paths get one U+FFFD
  // per invalid byte.
  if constexpr (std::is_same_v<Char, char>) {
    return std::filesystem::path(std::string(text));
  } else {
    const std::u16string units = utf8_to_utf16_lossy(text);
    return std::filesystem::path(std::basic_string<Char>(units.begin(), units.end()));
  }
}

namespace {

// A template, so that only the branch for this platform's character type is instantiated.
template <class Native>
std::optional<std::string> native_to_utf8(const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    // Valid bytes are returned as they are.
    if (!is_valid_utf8(native)) return std::nullopt;
    return native;
  } else {
    const std::u16string units(native.begin(), native.end());
    if (!is_valid_utf16(units)) return std::nullopt;
    return utf16_to_wtf8(units);
  }
}

// Never fails: each invalid byte or lone surrogate becomes U+FFFD.
template <class Native>
std::string native_to_text_lossy(const Native& native) {
  constexpr char32_t replacement = U'\uFFFD';
  std::string out;
  out.reserve(native.size());
  std::size_t pos = 0;
  if constexpr (std::is_same_v<typename Native::value_type, char>) {
    while (pos < native.size())
      append_utf8(out, decode_utf8_or_skip(native, pos).value_or(replacement));
  } else {
    const std::u16string units(native.begin(), native.end());
    while (pos < units.size()) {
      const char32_t cp = next_utf16(units, pos);
      append_utf8(out, cp >= 0xD800 && cp <= 0xDFFF ? replacement : cp);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  return native_to_utf8(path.native());
}

std::string path_to_text_lossy(const std::filesystem::path& path) {
  return native_to_text_lossy(path.native());
}

}  // namespace kav::platform
