#pragma once

// Reading JSON straight from its text, with no tokens, for the shape nearly every writer gives:
// objects, texts, null, and under a key the record does not know, lists, numbers, true and false
// as well. Anything else (a value the record reads that is not of those kinds, a repeated key, an
// error of any kind) makes the cursor give up, and the caller reads the text again through the
// tokens, which give the result or the error as always. The rules stay the schema layer's: this is
// one more cursor for them, and a read that does not give up gives what the token reader gives.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_scan.hpp"
#include "common/json_tokens.hpp"
#include "common/schema.hpp"

namespace kav::json {

// The schema layer's cursor over plain JSON text (see schema.hpp). Giving up is for good: every
// call after it fails, and a mark restored does not undo it, so that an untagged variant never
// takes a later alternative than the token reader would.
class PlainCursor {
 public:
  // `text` must be valid UTF-8. `scratch` holds the decoded text of a string with escapes. A key
  // of the outermost map named `refused` makes the cursor give up where the reader would pass
  // it over, for a caller to whom that key means another kind of text.
  PlainCursor(std::string_view text, std::string& scratch, std::string_view refused = {})
      : at_(text.data()), end_(text.data() + text.size()), scratch_(scratch), refused_(refused) {
    // Token places are 32 bits wide: the token reader refuses a longer text.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) gave_up_ = true;
  }
  PlainCursor(const PlainCursor&) = delete;
  PlainCursor& operator=(const PlainCursor&) = delete;

  bool gave_up() const { return gave_up_; }
  // Whether nothing but white space follows what was read.
  bool at_end() {
    peek();
    return at_ == end_;
  }

  // ---- the schema layer's cursor ----
  [[gnu::always_inline]] schema::Kind kind() {
    switch (peek()) {
      case '"':
        return schema::Kind::string;
      case '{':
        return schema::Kind::map;
      case 'n':
        return schema::Kind::null;
      default:
        return schema::Kind::other;  // read by the tokens
    }
  }
  bool take_bool() { return give_up(); }
  schema::IntegerValue peek_integer() {
    give_up();
    return {};
  }
  // At a quote: the string's text, up to the closing quote. A text with escapes is decoded into
  // the scratch room, and is good until the next string is taken.
  [[gnu::always_inline]] std::string_view take_string() {
    const char* const start = at_ + 1;
    const char* const stop = plain_end(start);
    if (stop != end_ && *stop == '"') [[likely]] {
      at_ = stop + 1;
      return std::string_view(start, static_cast<std::size_t>(stop - start));
    }
    return take_escaped_string(start, stop);
  }
  // Only null is a scalar this cursor passes over.
  void advance() {
    if (!literal("null")) give_up();
  }
  // Passes over the value of a key the reader does not know, checked as the tokenizer checks it.
  void skip();
  std::size_t enter_sequence() {
    give_up();
    return 0;
  }
  bool at_sequence_end() const { return true; }
  bool leave_sequence() { return give_up(); }
  void enter_map() {
    ++at_;
    opened_ = true;
    // Only a type that holds itself nests without end; the token reader refuses it this deep.
    if (++depth_ > max_depth) give_up();
  }
  [[gnu::always_inline]] std::optional<std::string_view> next_key() {
    if (gave_up_) [[unlikely]]
      return std::nullopt;
    char c = peek();
    if (c == '}') {
      opened_ = false;
      return std::nullopt;
    }
    if (opened_) {
      opened_ = false;
    } else if (c == ',') [[likely]] {
      ++at_;
      c = peek();
    } else {
      give_up();
      return std::nullopt;
    }
    if (c != '"') [[unlikely]] {
      give_up();
      return std::nullopt;
    }
    const std::string_view key = take_string();
    if (gave_up_ || peek() != ':') [[unlikely]] {
      give_up();
      return std::nullopt;
    }
    ++at_;
    last_key_ = key;
    return key;
  }
  std::size_t count_keys() {
    give_up();
    return 0;
  }
  bool leave_map() {
    if (gave_up_ || peek() != '}') [[unlikely]]
      return give_up();
    ++at_;
    --depth_;
    return true;
  }
  // An enumeration by its name alone; its {"name": null} form is read by the tokens.
  [[gnu::always_inline]] std::optional<std::string_view> enter_unit_variant(std::string_view) {
    if (peek() != '"') [[unlikely]] {
      give_up();
      return std::nullopt;
    }
    const std::string_view name = take_string();
    if (gave_up_) return std::nullopt;
    return name;
  }
  bool leave_unit_variant() const { return !gave_up_; }
  void push_key(std::string_view) {}
  void push_index(std::size_t) {}
  void pop_path() {}
  bool fail(const std::string&) { return give_up(); }
  bool fail_invalid_type(std::string_view) { return give_up(); }
  bool failed() const { return gave_up_; }
  bool repeated_keys_allowed() const { return false; }
  bool extra_elements_ignored() const { return false; }
  bool short_array_names_field() const { return false; }
  struct Mark {};
  Mark mark() const { return {}; }
  void restore(Mark) {}

 private:
  bool give_up() {
    gave_up_ = true;
    return false;
  }
  std::string_view take_escaped_string(const char* start, const char* stop) {
    const auto size = static_cast<std::size_t>(end_ - start);
    if (stop == end_ || *stop != '\\') {
      give_up();
      return {};
    }
    const std::size_t close =
        decode_string(start, static_cast<std::size_t>(stop - start), size, scratch_);
    if (close == size) {
      give_up();
      return {};
    }
    at_ = start + close + 1;
    return scratch_;
  }
  // The next byte that is not white space, which the cursor moves to; 0 at the end of the text.
  // White space is passed over only where a byte is looked at, and compact text has none: a byte
  // above the space is the next one.
  [[gnu::always_inline]] char peek() {
    if (at_ == end_) return 0;
    if (static_cast<unsigned char>(*at_) <= ' ') [[unlikely]]
      return peek_past_space();
    return *at_;
  }
  char peek_past_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    return at_ == end_ ? 0 : *at_;
  }
  // The end of the plain bytes of a string's text that starts at `from`: the first quote,
  // backslash or control character, or the end of the text. Most strings end within their
  // first 16 bytes, which are looked at here.
  [[gnu::always_inline]] const char* plain_end(const char* from) const {
    const auto left = static_cast<std::size_t>(end_ - from);
#if defined(__SSE2__)
    if (left >= 16) {
      const int mask = stop_mask<false>(load_block(from));
      if (mask != 0) return from + std::countr_zero(static_cast<unsigned>(mask));
      return from + plain_string_end(from, 16, left);
    }
#endif
    return from + plain_string_end(from, 0, left);
  }

  // `word` at the cursor, passed over.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    return true;
  }
  // Just past the number at the cursor; null for what is not one, or one whose integer part has
  // more than 18 digits or whose exponent more than 2, which is left to the tokens (such a number
  // can lie outside the range they take).
  const char* number_end() const {
    const auto digits_from = [&](const char* p) {
      while (p != end_ && *p >= '0' && *p <= '9') ++p;
      return p;
    };
    const char* p = at_;
    if (p != end_ && *p == '-') ++p;
    const char* const first = p;
    p = digits_from(p);
    if (p == first || p - first > 18 || (p - first > 1 && *first == '0')) return nullptr;
    if (p != end_ && *p == '.') {
      const char* const fraction = ++p;
      p = digits_from(p);
      if (p == fraction) return nullptr;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      const char* const exponent = p;
      p = digits_from(p);
      if (p == exponent || p - exponent > 2) return nullptr;
    }
    return p;
  }

  const char* at_;
  const char* const end_;
  std::string& scratch_;
  const std::string_view refused_;
  std::string_view last_key_;  // the key before the value being read
  std::size_t depth_ = 0;
  bool opened_ = false;  // a map was just entered: its first key comes without a comma
  bool gave_up_ = false;
};

inline void PlainCursor::skip() {
  if (gave_up_ || (depth_ == 1 && !refused_.empty() && last_key_ == refused_)) {
    return (void)give_up();
  }
  // The containers open within the value, a bit a level: set for a map.
  std::array<std::uint64_t, 2> maps{};
  std::size_t open = 0;
  const auto key = [&] {
    if (peek() != '"') return give_up();
    take_string();
    if (gave_up_ || peek() != ':') return give_up();
    ++at_;
    return true;
  };
  for (;;) {
    // A value.
    const char c = peek();
    if (c == '{' || c == '[') {
      ++at_;
      if (depth_ + open + 1 > max_depth) return (void)give_up();
      const bool map = c == '{';
      const std::uint64_t bit = std::uint64_t{1} << (open % 64);
      maps[open / 64] = map ? maps[open / 64] | bit : maps[open / 64] & ~bit;
      ++open;
      if (peek() == (map ? '}' : ']')) {
        ++at_;
        --open;
      } else {
        if (map && !key()) return;
        continue;
      }
    } else if (c == '"') {
      take_string();
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return (void)give_up();
    } else {
      const char* const end = number_end();
      if (!end) return (void)give_up();
      at_ = end;
    }
    if (gave_up_) return;
    // What follows it: the next element or member, or the ends of containers.
    for (;;) {
      if (open == 0) return;
      const bool map = (maps[(open - 1) / 64] >> ((open - 1) % 64)) & 1;
      const char next = peek();
      if (next == ',') {
        ++at_;
        if (map && !key()) return;
        break;
      }
      if (next != (map ? '}' : ']')) return (void)give_up();
      ++at_;
      --open;
    }
  }
}

// Reads `text`, valid UTF-8 holding one JSON value, into `out` straight from the text; false when
// the cursor gave up, and `out` may then hold part of the text. `scratch` is room for decoding,
// which a caller of many reads keeps from one to the next; `refused_key` as for the cursor. A true
// read gives what reading the text through its tokens gives.
template <class T>
bool read_plain(std::string_view text, T& out, std::string& scratch,
                std::string_view refused_key = {}) {
  PlainCursor c(text, scratch, refused_key);
  return schema::read_value(c, out) && !c.gave_up() && c.at_end();
}

}  // namespace kav::json
