#pragma once

// The JSON half of the schema layer. Text is split into a flat list of small tokens (no DOM; a
// token is a place in the text, decoded when read), which the schema-driven reader then pulls from;
// an in-memory value is read by flattening it into the same tokens, so both paths share one reader.
// Records are written either into an in-memory value or straight into compact text. Errors made
// while reading text end with " at line {} column {}".
//
// The tokenizer is our own rather than nlohmann's SAX parser: frames on the daemon's socket are
// read on every request, and the library's lexer alone cost more than the socket round trip.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_tokens.hpp"
#include "common/schema.hpp"

namespace kav::json {

class Reader;

// Specialise for a type with its own JSON form (any of the three may be left out):
//   template <> struct JsonCodec<T> {
//     static bool read(Reader&, T&);
//     static Value write(const T&);
//     static bool write_text(std::string& out, const T&);  // compact text, false on text that
//   };                                                    // is not valid UTF-8
template <class T>
struct JsonCodec;

// The schema layer's cursor over a token list (see schema.hpp), and the token-level access
// that a JsonCodec reads with. On failure a reader records the first error and every read
// function returns false from then on.
class Reader {
 public:
  // Reads tokens [first, last) of the list (by default all of them).
  explicit Reader(const TokenList& list, std::size_t first = 0, std::size_t last = SIZE_MAX)
      : list_(list),
        tokens_(list.tokens.data()),
        pos_(first),
        count_(std::min(last, list.tokens.size())) {}
  // Reads the tokens of the list in the order given by `order` (indices into the list). The
  // tokens are copied in that order, so that reading them costs what reading a list in its own
  // order does; `order` still names each one's place in the list, for its text and position.
  Reader(const TokenList& list, const std::vector<std::uint32_t>& order)
      : list_(list), order_(&order), pos_(0), count_(order.size()) {
    ordered_.reserve(order.size());
    for (const std::uint32_t i : order) ordered_.push_back(list.tokens[i]);
    tokens_ = ordered_.data();
  }
  // `tokens_` may point into the reader's own copy.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // In-memory values keep the last of two equal keys: readers over such values (and over text
  // standing for one) overwrite instead of refusing a repeated field.
  void allow_repeated_keys() { repeated_keys_ = true; }
  bool repeated_keys_allowed() const { return repeated_keys_; }

  bool at_end() const { return pos_ >= count_; }
  // Token `ahead` places past the next one; a null token past the end.
  Token peek(std::size_t ahead = 0) const {
    return pos_ + ahead < count_ ? list_.at(index_at(pos_ + ahead)) : Token{};
  }
  // The type of the next token alone; null past the end.
  TokenType peek_type() const { return pos_ < count_ ? type_at(pos_) : TokenType::null; }
  Token next() {
    if (pos_ < count_) return list_.at(index_at(pos_++));
    ++pos_;
    return Token{};
  }
  // How many tokens are left to read.
  std::size_t remaining() const { return at_end() ? 0 : count_ - pos_; }

  // Records an error positioned at the last token taken; always returns false.
  bool fail(std::string message);
  bool failed() const { return error_.has_value(); }
  // For readers that try alternatives (untagged forms): where the next token is, going back to it.
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }
  JsonError take_error() { return std::move(*error_); }

  // "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
  // "sequence": how a message names the value at the next token.
  std::string describe_next() const;
  bool fail_invalid_type(std::string_view expected) {
    std::string found = describe_next();
    skip_value();
    return fail(schema::invalid_type(found, expected));
  }

  // Takes the whole value at the next token.
  void skip_value();

  // ---- the schema layer's cursor ----
  [[gnu::always_inline]] schema::Kind kind() const {
    return pos_ < count_ ? kind_of(type_at(pos_)) : schema::Kind::null;
  }
  bool take_bool() {
    const PackedToken& p = tokens_[pos_++];
    // An in-memory value's flag is its size; a text's is its word.
    return list_.source.empty() ? p.size != 0 : p.size == 4;
  }
  schema::IntegerValue peek_integer() const {
    const Token t = list_.at(index_at(pos_));
    if (t.type == TokenType::integer) return {true, t.integer, 0};
    return {false, 0, t.unsigned_integer};
  }
  [[gnu::always_inline]] std::string_view take_string() {
    const std::size_t at = pos_++;
    const PackedToken& p = tokens_[at];
    // Text without escapes is where the token stands in the source; only escaped text needs the
    // token's place in the list.
    if (!p.decoded) return std::string_view(list_.source.data() + p.offset, p.size);
    return list_.text_at(index_at(at), text_hint_);
  }
  void advance() { ++pos_; }
  void skip() { skip_value(); }
  std::size_t enter_sequence() { return tokens_[pos_++].size; }
  [[gnu::always_inline]] bool at_sequence_end() const {
    return pos_ >= count_ || type_at(pos_) == TokenType::end_array;
  }
  bool leave_sequence() {
    if (pos_ >= count_) [[unlikely]]
      return fail_end_of_input();
    ++pos_;
    return true;
  }
  void enter_map() { ++pos_; }
  [[gnu::always_inline]] std::optional<std::string_view> next_key() {
    if (pos_ < count_ && type_at(pos_) == TokenType::key) return take_string();
    return std::nullopt;
  }
  std::size_t count_keys() {
    // Just entered, a map read in the text's order has the keys its bracket counted.
    if (!order_ && pos_ > 0 && pos_ <= count_ && type_at(pos_ - 1) == TokenType::begin_object) {
      return tokens_[pos_ - 1].size;
    }
    return count_remaining_keys();
  }
  bool leave_map() {
    ++pos_;
    return true;
  }
  // An enumeration is nearly always given by its name alone: that form is read inline.
  [[gnu::always_inline]] std::optional<std::string_view> enter_unit_variant(
      std::string_view enum_name) {
    if (pos_ < count_ && type_at(pos_) == TokenType::string) {
      unit_in_map_ = false;
      return take_string();
    }
    return enter_unit_variant_map(enum_name);
  }
  bool leave_unit_variant() { return !unit_in_map_ || leave_unit_variant_map(); }
  void push_key(std::string_view) {}
  void push_index(std::size_t) {}
  void pop_path() {}
  bool extra_elements_ignored() const { return false; }
  bool short_array_names_field() const { return false; }
  struct Mark {
    std::size_t position;
  };
  Mark mark() const { return {pos_}; }
  void restore(Mark m) {
    pos_ = m.position;
    error_.reset();
  }
  template <class T>
  requires requires(Reader& r, T& out) { JsonCodec<T>::read(r, out); }
  bool read_custom(T& out) { return JsonCodec<T>::read(*this, out); }

 private:
  std::size_t count_remaining_keys();
  // Out of line, so that the checks which may end in it stay small enough to inline.
  bool fail_end_of_input();
  // An enumeration given as a map of one key (or not given at all), and what must follow it.
  std::optional<std::string_view> enter_unit_variant_map(std::string_view enum_name);
  bool leave_unit_variant_map();
  [[gnu::always_inline]] std::size_t index_at(std::size_t position) const {
    return order_ ? (*order_)[position] : position;
  }
  [[gnu::always_inline]] TokenType type_at(std::size_t position) const {
    return tokens_[position].type;
  }
  // By a table: the reader asks for a kind before nearly every value.
  static schema::Kind kind_of(TokenType type) {
    static constexpr auto kinds = [] {
      std::array<schema::Kind, static_cast<std::size_t>(TokenType::end_array) + 1> table{};
      table.fill(schema::Kind::other);
      table[static_cast<std::size_t>(TokenType::null)] = schema::Kind::null;
      table[static_cast<std::size_t>(TokenType::boolean)] = schema::Kind::boolean;
      table[static_cast<std::size_t>(TokenType::integer)] = schema::Kind::integer;
      table[static_cast<std::size_t>(TokenType::unsigned_integer)] = schema::Kind::integer;
      table[static_cast<std::size_t>(TokenType::floating)] = schema::Kind::floating;
      table[static_cast<std::size_t>(TokenType::string)] = schema::Kind::string;
      table[static_cast<std::size_t>(TokenType::begin_object)] = schema::Kind::map;
      table[static_cast<std::size_t>(TokenType::begin_array)] = schema::Kind::sequence;
      return table;
    }();
    return kinds[static_cast<std::size_t>(type)];
  }

  const TokenList& list_;
  // The tokens in reading order, which stay put while they are read: the list's own, or
  // `ordered_`. Indexed by position, with no lookup through `order_` per token.
  const PackedToken* tokens_;
  const std::vector<std::uint32_t>* order_ = nullptr;
  std::vector<PackedToken> ordered_;
  std::size_t pos_;
  std::size_t text_hint_ = 0;  // where the next escaped text is likely to be (TokenList::text_at)
  std::size_t count_;
  bool repeated_keys_ = false;
  bool unit_in_map_ = false;  // the enumeration being read was given as {"name": null}
  std::optional<JsonError> error_;
};

template <class T>
bool read_into(Reader& r, T& out) {
  return schema::read_value(r, out);
}

// Compact text of a value; fails (instead of throwing) on text that is not valid UTF-8.
std::expected<std::string, JsonError> dump_compact(const Value& value);

// Appends a JSON string literal: quote, backslash and control characters escaped (\b \t \n \f
// \r, others as \u00xx), everything else as it is. False when the text is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

JsonError not_utf8_error();

// The schema layer's sink for compact JSON text.
class TextSink {
 public:
  static constexpr bool every_field = false;

  explicit TextSink(std::string& out) : out_(out) {}

  // A codec may write text only (pre-written bytes): the text sink takes either form.
  template <class T>
  requires(
      requires(const T& v) { JsonCodec<T>::write(v); } ||
      requires(std::string & out, const T& v) {
        JsonCodec<T>::write_text(out, v);
      }) bool write_custom(const T& value) {
    separate();
    more_ = true;
    if constexpr (requires(std::string & out) { JsonCodec<T>::write_text(out, value); }) {
      return JsonCodec<T>::write_text(out_, value);
    } else {
      auto text = dump_compact(JsonCodec<T>::write(value));
      if (!text) return false;
      out_ += *text;
      return true;
    }
  }

  bool null() { return literal("null"); }
  bool boolean(bool v) { return literal(v ? "true" : "false"); }
  bool integer(std::int64_t v) { return number(v); }
  bool unsigned_integer(std::uint64_t v) { return number(v); }
  bool string(std::string_view v) {
    separate();
    more_ = true;
    return append_string(out_, v);
  }
  bool enumerator(std::string_view name) { return string(name); }
  void begin_map() { open('{'); }
  bool key(std::string_view key) {
    separate();
    const bool ok = append_string(out_, key);
    out_ += ':';
    more_ = false;
    return ok;
  }
  void end_map() { close('}'); }
  void begin_sequence() { open('['); }
  void end_sequence() { close(']'); }

 private:
  void separate() {
    if (more_) out_ += ',';
  }
  bool literal(std::string_view text) {
    separate();
    out_ += text;
    more_ = true;
    return true;
  }
  template <class N>
  bool number(N v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return literal(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
  void open(char bracket) {
    separate();
    out_ += bracket;
    more_ = false;
  }
  void close(char bracket) {
    out_ += bracket;
    more_ = true;
  }

  std::string& out_;
  bool more_ = false;  // a value was written in the open container: the next one is separated
};

// The schema layer's sink for an in-memory value.
class ValueSink {
 public:
  static constexpr bool every_field = false;

  template <class T>
  requires requires(const T& v) { JsonCodec<T>::write(v); }
  bool write_custom(const T& value) { return put(JsonCodec<T>::write(value)); }
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool integer(std::int64_t v) { return put(Value(v)); }
  bool unsigned_integer(std::uint64_t v) { return put(Value(v)); }
  bool string(std::string_view v) { return put(Value(std::string(v))); }
  bool enumerator(std::string_view name) { return string(name); }
  void begin_map() { open_.push_back(Value::object()); }
  bool key(std::string_view key) {
    keys_.emplace_back(key);
    return true;
  }
  void end_map() { close(); }
  void begin_sequence() { open_.push_back(Value::array()); }
  void end_sequence() { close(); }

  Value take() { return std::move(result_); }

 private:
  bool put(Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else if (open_.back().is_object()) {
      open_.back()[std::move(keys_.back())] = std::move(v);
      keys_.pop_back();
    } else {
      open_.back().push_back(std::move(v));
    }
    return true;
  }
  void close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    put(std::move(done));
  }

  Value result_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
};

template <class T>
Value write(const T& value) {
  ValueSink sink;
  schema::write_value(sink, value);
  return sink.take();
}

// Appends the compact text of a value, as `write` would build it; false on text that is not
// valid UTF-8.
template <class T>
bool append_text(std::string& out, const T& value) {
  TextSink sink(out);
  return schema::write_value(sink, value);
}

// Runs a reader; memory running out while it reads is its error, not an exception.
template <class T, class Read>
std::expected<T, JsonError> guarded_read(Read&& read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory_error());
  }
}

template <class T>
std::expected<T, JsonError> read_text(std::string_view text) {
  return guarded_read<T>([&]() -> std::expected<T, JsonError> {
    TokenList tokens;
    if (auto err = tokenize(text, tokens)) return std::unexpected(std::move(*err));
    Reader r(tokens);
    T out{};
    if (!read_into(r, out)) return std::unexpected(r.take_error());
    return out;
  });
}

// Reads a T from an in-memory value (no position in errors).
template <class T>
std::expected<T, JsonError> read_value(const Value& value) {
  return guarded_read<T>([&]() -> std::expected<T, JsonError> {
    TokenList tokens;
    flatten(value, tokens);
    Reader r(tokens);
    r.allow_repeated_keys();
    T out{};
    if (!read_into(r, out)) return std::unexpected(r.take_error());
    return out;
  });
}

// Reads a T from the tokens [first, last) of a list, as a value: a repeated key keeps its last
// value. For payloads inside a larger text that was tokenized once.
template <class T>
std::expected<T, JsonError> read_tokens_as_value(const TokenList& tokens, std::size_t first,
                                                 std::size_t last) {
  return guarded_read<T>([&]() -> std::expected<T, JsonError> {
    {
      // Nearly every payload repeats no key, and then reads alike as text and as a value: read
      // as text first, where a repeated field is refused. A payload read this way is the one
      // the value would give (an unknown key is skipped either way, a map keeps a key's last
      // value either way), so only a failure needs the value's own order.
      Reader r(tokens, first, last);
      T out{};
      if (read_into(r, out)) return out;
    }
    const std::vector<std::uint32_t> order = value_order(tokens, first, last);
    Reader r = order.empty() ? Reader(tokens, first, last) : Reader(tokens, order);
    r.allow_repeated_keys();
    T out{};
    if (!read_into(r, out)) {
      // As from an in-memory value: the message carries no position.
      JsonError error = r.take_error();
      error.line.reset();
      error.column.reset();
      return std::unexpected(std::move(error));
    }
    return out;
  });
}

// The compact JSON text of a value, written directly (no in-memory value in between).
template <class T>
std::expected<std::string, JsonError> write_text(const T& value) {
  std::string out;
  if (!append_text(out, value)) return std::unexpected(not_utf8_error());
  return out;
}

}  // namespace kav::json
