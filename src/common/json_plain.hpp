#pragma once

// Reading JSON straight from its text, with no tokens, for the shape nearly every writer gives:
// objects of the record's own keys, texts without escapes, null. Anything else (an escape, a
// number, a boolean, a list, a key the record does not know, a repeated key, an error of any kind)
// makes the cursor give up, and the caller reads the text again through the tokens, which gives
// the result or the error as always. The rules stay the schema layer's: this is one more cursor
// for them, and a read that does not give up gives what the token reader gives.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_tokens.hpp"
#include "common/schema.hpp"

namespace kav::json {

// The schema layer's cursor over plain JSON text (see schema.hpp). Giving up is for good: every
// call after it fails, and a mark restored does not undo it, so that an untagged variant never
// takes a later alternative than the token reader would.
class PlainCursor {
 public:
  // `text` must be valid UTF-8.
  explicit PlainCursor(std::string_view text) : p_(text.data()), n_(text.size()) {
    // Token places are 32 bits wide: the token reader refuses a longer text.
    if (n_ > std::numeric_limits<std::uint32_t>::max()) gave_up_ = true;
    skip_space();
  }
  PlainCursor(const PlainCursor&) = delete;
  PlainCursor& operator=(const PlainCursor&) = delete;

  bool gave_up() const { return gave_up_; }
  // Whether nothing but white space follows what was read.
  bool at_end() const { return i_ == n_; }

  // ---- the schema layer's cursor ----
  [[gnu::always_inline]] schema::Kind kind() const {
    if (gave_up_ || i_ == n_) return schema::Kind::other;
    switch (p_[i_]) {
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
  // At a quote: the text up to the closing one, which must come before any escape or control
  // character.
  [[gnu::always_inline]] std::string_view take_string() {
    const std::size_t start = i_ + 1;
    const std::size_t end = plain_string_end(p_, start, n_);
    if (end == n_ || p_[end] != '"') [[unlikely]] {
      give_up();
      return {};
    }
    i_ = end + 1;
    skip_space();
    return std::string_view(p_ + start, end - start);
  }
  // Only null is a scalar this cursor passes over.
  void advance() {
    if (n_ - i_ >= 4 && std::memcmp(p_ + i_, "null", 4) == 0) {
      i_ += 4;
      skip_space();
    } else {
      give_up();
    }
  }
  void skip() { give_up(); }
  std::size_t enter_sequence() {
    give_up();
    return 0;
  }
  bool at_sequence_end() const { return true; }
  bool leave_sequence() { return give_up(); }
  void enter_map() {
    ++i_;
    skip_space();
    opened_ = true;
    // Only a type that holds itself nests without end; the token reader refuses it this deep.
    if (++depth_ > max_depth) give_up();
  }
  [[gnu::always_inline]] std::optional<std::string_view> next_key() {
    if (gave_up_ || i_ == n_) [[unlikely]] {
      give_up();
      return std::nullopt;
    }
    if (p_[i_] == '}') {
      opened_ = false;
      return std::nullopt;
    }
    if (opened_) {
      opened_ = false;
    } else if (p_[i_] == ',') {
      ++i_;
      skip_space();
    } else [[unlikely]] {
      give_up();
      return std::nullopt;
    }
    if (i_ == n_ || p_[i_] != '"') [[unlikely]] {
      give_up();
      return std::nullopt;
    }
    const std::string_view key = take_string();
    if (gave_up_ || i_ == n_ || p_[i_] != ':') [[unlikely]] {
      give_up();
      return std::nullopt;
    }
    ++i_;
    skip_space();
    return key;
  }
  std::size_t count_keys() {
    give_up();
    return 0;
  }
  bool leave_map() {
    if (gave_up_ || i_ == n_ || p_[i_] != '}') [[unlikely]]
      return give_up();
    ++i_;
    --depth_;
    skip_space();
    return true;
  }
  // An enumeration by its name alone; its {"name": null} form is read by the tokens.
  [[gnu::always_inline]] std::optional<std::string_view> enter_unit_variant(std::string_view) {
    if (gave_up_ || i_ == n_ || p_[i_] != '"') [[unlikely]] {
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
  // Compact text has none: the loop ends at its first test, a byte above the space.
  [[gnu::always_inline]] void skip_space() {
    while (i_ < n_ && static_cast<unsigned char>(p_[i_]) <= ' ' &&
           (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t')) {
      ++i_;
    }
  }

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool opened_ = false;  // a map was just entered: its first key comes without a comma
  bool gave_up_ = false;
};

// Reads `text`, valid UTF-8 holding one JSON value, into `out` straight from the text; false when
// the cursor gave up, and `out` may then hold part of the text. A true read gives what reading
// the text through its tokens gives.
template <class T>
bool read_plain(std::string_view text, T& out) {
  PlainCursor c(text);
  return schema::read_value(c, out) && !c.gave_up() && c.at_end();
}

}  // namespace kav::json
