#pragma once

// The scalar JSON tokenizer as it stood before strings were scanned by blocks, kept as the
// reference that the fast one must match token for token and message for message.

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_tokens.hpp"
#include "common/unicode.hpp"

namespace kav::reference {

using json::JsonError;
using json::max_depth;
using json::max_tokens;
using json::PackedToken;
using json::positioned;
using json::TokenList;
using json::TokenType;

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quote and the
// backslash.
inline constexpr auto plain_byte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string literal's content in the source, and its decoded text when it held escapes.
struct StringSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::optional<std::string_view> decoded;
};

// Whether a number outside the range of a double is so by being too small: its first
// significant digit lies below the units place by more than its exponent lifts it.
inline bool underflows(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  const auto is_digit = [&](std::size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  std::optional<long long> place;  // of the first significant digit: 0 is the units
  const std::size_t int_begin = i;
  while (is_digit(i)) ++i;
  for (std::size_t k = int_begin; k < i && !place; ++k) {
    if (text[k] != '0') place = static_cast<long long>(i - 1 - k);
  }
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (is_digit(i)) ++i;
    for (std::size_t k = frac_begin; k < i && !place; ++k) {
      if (text[k] != '0') place = -static_cast<long long>(k - frac_begin + 1);
    }
  }
  if (!place) return true;
  long long exponent = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Saturated: far past either end of the range is all that matters.
    for (; is_digit(i); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
  }
  return *place + (negative ? -exponent : exponent) < 0;
}

// A JSON number as a double. Underflow rounds to zero, as JSON readers commonly take it; overflow
// is refused.
inline std::optional<double> parse_double(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)p;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range || !underflows(text)) return std::nullopt;
  return text[0] == '-' ? -0.0 : 0.0;
}

// A strict RFC 8259 tokenizer. Strings are checked to be valid UTF-8.
class Tokenizer {
 public:
  static constexpr std::size_t large_text = std::size_t{1} << 20;

  Tokenizer(std::string_view s, TokenList& out, std::deque<std::string>& unescaped)
      : s_(s), out_(out), unescaped_(unescaped) {}

  std::optional<JsonError> run() {
    out_.clear();
    // Token places are 32-bit.
    if (s_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return JsonError{"text too large", std::nullopt, std::nullopt};
    }
    out_.source = s_;
    // Each token takes at least a byte of the text. A large text gets room for its most at once:
    // room never written costs no memory, and the list is never copied to grow. A small one
    // gets a guess that saves most regrowth.
    const std::size_t most = std::min(s_.size() + 1, max_tokens);
    out_.tokens.reserve(s_.size() >= large_text ? most : std::min(s_.size() / 8 + 4, most));
    skip_ws();
    if (!value(0)) return std::move(error_);
    skip_ws();
    if (i_ < s_.size()) fail_here("trailing characters");
    return std::move(error_);
  }

 private:
  bool fail_at(std::size_t offset, std::string message) {
    error_ = positioned(std::move(message), s_, std::min(offset, s_.empty() ? 0 : s_.size() - 1));
    return false;
  }
  bool fail_here(std::string message) {
    if (i_ >= s_.size()) return fail_eof();
    return fail_at(i_, std::move(message));
  }
  bool fail_eof() { return fail_at(s_.size(), "unexpected end of input"); }

  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }

  // A token whose source text is [offset, offset + size); false past the token limit.
  bool push(TokenType type, std::size_t offset, std::size_t size = 0) {
    auto& tokens = out_.tokens;
    if (tokens.size() == tokens.capacity()) {
      if (tokens.size() >= max_tokens) {
        return fail_at(offset,
                       "text too large: more than " + std::to_string(max_tokens) + " tokens");
      }
      tokens.reserve(std::min(std::max<std::size_t>(16, tokens.size() * 2), max_tokens));
    }
    tokens.push_back(PackedToken{static_cast<std::uint32_t>(offset),
                                 static_cast<std::uint32_t>(size), type, false});
    return true;
  }

  // A string or key token; `decoded` views its text when it held escapes.
  bool push_text(TokenType type, const StringSpan& span) {
    if (!push(type, span.offset, span.size)) return false;
    if (span.decoded) {
      out_.tokens.back().decoded = true;
      out_.texts.emplace_back(static_cast<std::uint32_t>(out_.tokens.size() - 1), *span.decoded);
    }
    return true;
  }

  bool value(std::size_t depth) {
    if (i_ >= s_.size()) return fail_here("expected a value");
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        StringSpan span;
        return string(span) && push_text(TokenType::string, span);
      }
      case 't':
        return literal("true", TokenType::boolean, true);
      case 'f':
        return literal("false", TokenType::boolean, false);
      case 'n':
        return literal("null", TokenType::null, false);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number();
        return fail_here("expected a value");
    }
  }

  bool literal(std::string_view word, TokenType type, bool v) {
    (void)v;
    if (s_.substr(i_, word.size()) != word) return fail_here("invalid literal");
    i_ += word.size();
    return push(type, i_ - word.size(), word.size());
  }

  bool object(std::size_t depth) {
    if (depth > max_depth) return fail_here("recursion limit exceeded");
    const std::size_t open = out_.tokens.size();
    if (!push(TokenType::begin_object, i_)) return false;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return push(TokenType::end_object, i_ - 1, 1);
    }
    for (;;) {
      if (i_ >= s_.size()) return fail_eof();
      if (s_[i_] != '"') return fail_here("expected a string key");
      StringSpan key;
      if (!string(key) || !push_text(TokenType::key, key)) return false;
      ++out_.tokens[open].size;
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return fail_here("expected `:` after a key");
      ++i_;
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof();
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return fail_here("trailing comma in an object");
        continue;
      }
      if (s_[i_] != '}') return fail_here("expected `,` or `}` in an object");
      ++i_;
      return push(TokenType::end_object, i_ - 1, 1);
    }
  }

  bool array(std::size_t depth) {
    if (depth > max_depth) return fail_here("recursion limit exceeded");
    const std::size_t open = out_.tokens.size();
    if (!push(TokenType::begin_array, i_)) return false;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return push(TokenType::end_array, i_ - 1, 1);
    }
    for (;;) {
      if (!value(depth)) return false;
      ++out_.tokens[open].size;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof();
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') return fail_here("trailing comma in an array");
        continue;
      }
      if (s_[i_] != ']') return fail_here("expected `,` or `]` in an array");
      ++i_;
      return push(TokenType::end_array, i_ - 1, 1);
    }
  }

  bool number() {
    const std::size_t begin = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const std::size_t int_begin = i_;
    const std::size_t int_digits = digits();
    if (int_digits == 0) return fail_here("invalid number");
    if (int_digits > 1 && s_[int_begin] == '0') return fail_at(int_begin + 1, "invalid number");
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail_here("invalid number");
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail_here("invalid number");
      is_float = true;
    }
    const std::string_view text = s_.substr(begin, i_ - begin);
    if (!is_float) {
      std::uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(s_.data() + int_begin, s_.data() + i_, magnitude);
      (void)p;
      if (ec == std::errc()) {
        if (!negative || magnitude == 0)
          return push(TokenType::unsigned_integer, begin, i_ - begin);
        if (magnitude <= std::uint64_t{1} << 63) return push(TokenType::integer, begin, i_ - begin);
      }
      // Too large for 64 bits: it stands as a float, as JSON readers commonly take it.
    }
    if (!parse_double(text)) return fail_at(begin, "number out of range");
    return push(TokenType::floating, begin, i_ - begin);
  }

  // Reads the string literal at i_. Its content is left in the source; only a string with
  // escapes is decoded, into the list's store.
  bool string(StringSpan& result) {
    const std::size_t start = ++i_;
    std::string* decoded = nullptr;
    std::size_t copied_to = start;  // source bytes before this are already in `decoded`
    for (;;) {
      // Most bytes of most strings need no look beyond this loop.
      while (i_ < s_.size() && plain_byte[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (i_ >= s_.size()) return fail_at(s_.size(), "unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return fail_here("control character in a string");
      if (c == '\\') {
        if (!decoded) decoded = &unescaped_.emplace_back();
        decoded->append(s_.substr(copied_to, i_ - copied_to));
        if (!escape(*decoded)) return false;
        copied_to = i_;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i_ + len > s_.size() || !is_valid_utf8(s_.substr(i_, len))) {
        return fail_here("invalid UTF-8 in a string");
      }
      i_ += len;
    }
    result.offset = start;
    result.size = i_ - start;
    if (decoded) {
      decoded->append(s_.substr(copied_to, i_ - copied_to));
      result.decoded = *decoded;
    }
    ++i_;  // closing quote
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return fail_at(s_.size(), "unexpected end of input in a string");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(s_[i_ + k]);
      if (d < 0) return fail_at(i_ + k, "invalid \\u escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    i_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    ++i_;  // backslash
    if (i_ >= s_.size()) return fail_at(s_.size(), "unexpected end of input in a string");
    const char c = s_[i_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail_at(i_ - 1, "invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(i_ - 1, "lone low surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(i_, 2) != "\\u") return fail_here("unpaired surrogate in a \\u escape");
      i_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail_at(i_ - 1, "unpaired surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  std::string_view s_;
  TokenList& out_;
  std::deque<std::string>& unescaped_;
  std::size_t i_ = 0;
  std::optional<JsonError> error_;
};

// Tokenizes as the old reader did; decoded strings live in `unescaped`, which must outlive `out`.
inline std::optional<JsonError> tokenize(std::string_view text, TokenList& out,
                                         std::deque<std::string>& unescaped) {
  unescaped.clear();
  return Tokenizer(text, out, unescaped).run();
}

}  // namespace kav::reference
