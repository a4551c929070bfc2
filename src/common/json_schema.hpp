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
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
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

// Pulls tokens for the schema reader. On failure a reader records the first error and every
// read function returns false from then on.
class Reader {
 public:
  // Reads tokens [first, last) of the list (by default all of them).
  explicit Reader(const TokenList& list, std::size_t first = 0, std::size_t last = SIZE_MAX)
      : list_(list), pos_(first), count_(std::min(last, list.tokens.size())) {}
  // Reads the tokens of the list in the order given by `order` (indices into the list).
  Reader(const TokenList& list, const std::vector<std::uint32_t>& order)
      : list_(list), order_(&order), pos_(0), count_(order.size()) {}

  // In-memory values keep the last of two equal keys: readers over such values (and over text
  // standing for one) overwrite instead of refusing a repeated field.
  void allow_repeated_keys() { repeated_keys_ = true; }
  bool repeated_keys_allowed() const { return repeated_keys_; }

  bool at_end() const { return pos_ >= count_; }
  // Token `ahead` places past the next one; a null token past the end.
  Token peek(std::size_t ahead = 0) const {
    return pos_ + ahead < count_ ? list_.at(index_at(pos_ + ahead)) : Token{};
  }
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

 private:
  std::size_t index_at(std::size_t position) const {
    return order_ ? (*order_)[position] : position;
  }

  const TokenList& list_;
  const std::vector<std::uint32_t>* order_ = nullptr;
  std::size_t pos_;
  std::size_t count_;
  bool repeated_keys_ = false;
  std::optional<JsonError> error_;
};

// Specialise for a type with its own JSON form:
//   template <> struct JsonCodec<T> {
//     static bool read(Reader&, T&);
//     static Value write(const T&);
//     static bool write_text(std::string& out, const T&);  // optional: compact text, false on
//   };                                                    // text that is not valid UTF-8
template <class T>
struct JsonCodec;

template <class T>
bool read_into(Reader& r, T& out);

template <class T>
Value write(const T& value);

namespace detail {

std::string describe_integer(std::int64_t v);
std::string describe_unsigned(std::uint64_t v);

template <class T>
bool read_integer(Reader& r, T& out) {
  const Token& t = r.peek();
  constexpr auto name = schema::integer_name<T>();
  if (t.type == TokenType::unsigned_integer) {
    if (t.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      std::string found = describe_unsigned(t.unsigned_integer);
      r.next();
      return r.fail(schema::invalid_value(found, name));
    }
    out = static_cast<T>(r.next().unsigned_integer);
    return true;
  }
  if (t.type == TokenType::integer) {
    if constexpr (std::is_signed_v<T>) {
      if (t.integer >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(r.next().integer);
        return true;
      }
    }
    std::string found = describe_integer(t.integer);
    r.next();
    return r.fail(schema::invalid_value(found, name));
  }
  return r.fail_invalid_type(name);
}

template <class T>
bool read_record(Reader& r, T& out) {
  using namespace schema;
  const Token& first = r.peek();
  if (first.type == TokenType::begin_array) {
    r.next();
    std::size_t read = 0;
    bool ok = true;
    bool ended = false;
    for_each_field<T>([&](const auto& field, auto) {
      if (!ok) return;
      auto& member = out.*(field.member);
      if (!ended && r.peek().type == TokenType::end_array) ended = true;
      if (ended) {
        if (field.presence == Presence::required || field.positional) {
          r.next();
          ok = r.fail(invalid_length(read, length_text<T>()));
          return;
        }
        member = field.default_value();
        return;
      }
      ok = read_into(r, member);
      ++read;
    });
    if (!ok) return false;
    if (ended) {
      r.next();
      return true;
    }
    if (r.peek().type != TokenType::end_array) {
      std::size_t total = read;
      while (r.peek().type != TokenType::end_array && !r.at_end()) {
        r.skip_value();
        ++total;
      }
      r.next();
      return r.fail(invalid_length(total, "fewer elements in array"));
    }
    r.next();
    return true;
  }
  if (first.type != TokenType::begin_object) return r.fail_invalid_type(expecting_text<T>());
  r.next();
  constexpr std::size_t n = field_count<T>();
  std::array<bool, n> seen{};
  while (r.peek().type == TokenType::key) {
    const Token& key = r.next();
    auto index = field_index<T>(key.text);
    if (!index) {
      r.skip_value();
      continue;
    }
    if (seen[*index] && !r.repeated_keys_allowed()) return r.fail(duplicate_field(key.text));
    seen[*index] = true;
    bool ok = true;
    visit_field<T>(*index, [&](const auto& field) { ok = read_into(r, out.*(field.member)); });
    if (!ok) return false;
  }
  r.next();  // end_object
  bool ok = true;
  for_each_field<T>([&](const auto& field, auto i) {
    if (!ok || seen[i]) return;
    if (field.presence == Presence::required) {
      ok = r.fail(missing_field(field.key));
      return;
    }
    out.*(field.member) = field.default_value();
  });
  return ok;
}

template <class E>
bool read_enum(Reader& r, E& out) {
  using namespace schema;
  const Token& t = r.peek();
  auto take_name = [&](std::string_view name) {
    auto v = enum_from_name<E>(name);
    if (!v) return r.fail(unknown_variant(name, expected_variants<E>()));
    out = *v;
    return true;
  };
  if (t.type == TokenType::string) return take_name(r.next().text);
  if (t.type == TokenType::begin_object) {
    r.next();
    if (r.peek().type != TokenType::key) {
      r.next();
      return r.fail(invalid_value("map", "map with a single key"));
    }
    if (!take_name(r.next().text)) return false;
    if (r.peek().type != TokenType::null) return r.fail_invalid_type("unit");
    r.next();
    if (r.peek().type != TokenType::end_object) {
      while (r.peek().type == TokenType::key) {
        r.next();
        r.skip_value();
      }
      r.next();
      return r.fail(invalid_value("map", "map with a single key"));
    }
    r.next();
    return true;
  }
  return r.fail_invalid_type("enum " + std::string(EnumSchema<E>::name));
}

}  // namespace detail

template <class T>
bool read_into(Reader& r, T& out) {
  using namespace schema;
  if (r.failed()) return false;
  if constexpr (requires { JsonCodec<T>::read(r, out); }) {
    return JsonCodec<T>::read(r, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (r.peek().type != TokenType::string) return r.fail_invalid_type("a string");
    out.assign(r.next().text);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (r.peek().type != TokenType::boolean) return r.fail_invalid_type("a boolean");
    out = r.next().boolean;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer(r, out);
  } else if constexpr (IsOptional<T>::value) {
    if (r.peek().type == TokenType::null) {
      r.next();
      out.reset();
      return true;
    }
    out.emplace();
    return read_into(r, *out);
  } else if constexpr (IsVector<T>::value) {
    if (r.peek().type != TokenType::begin_array) return r.fail_invalid_type("a sequence");
    out.clear();
    // The count is the input's, so the room reserved for it is capped: a list of small values
    // must not reserve room for as many large elements.
    constexpr std::size_t reserve_budget = std::size_t{1} << 20;
    out.reserve(std::min<std::size_t>(
        r.next().unsigned_integer, std::max<std::size_t>(1, reserve_budget / sizeof(*out.data()))));
    while (r.peek().type != TokenType::end_array) {
      if (r.at_end()) return r.fail("unexpected end of input");
      if (!read_into(r, out.emplace_back())) return false;
    }
    r.next();
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (r.peek().type != TokenType::begin_object) return r.fail_invalid_type("a map");
    r.next();
    out.clear();
    while (r.peek().type == TokenType::key) {
      if (!read_into(r, out[std::string(r.next().text)])) return false;
    }
    r.next();
    return true;
  } else if constexpr (Enumeration<T>) {
    return detail::read_enum(r, out);
  } else if constexpr (Record<T>) {
    return detail::read_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type: add a Schema or a JsonCodec");
  }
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

template <class T>
Value write(const T& value) {
  using namespace schema;
  if constexpr (requires { JsonCodec<T>::write(value); }) {
    return JsonCodec<T>::write(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_integral_v<T>) {
    return Value(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? write(*value) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::array();
    for (const auto& v : value) out.push_back(write(v));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    Value out = Value::object();
    for (const auto& [k, v] : value) out[k] = write(v);
    return out;
  } else if constexpr (Enumeration<T>) {
    return Value(std::string(enum_name(value)));
  } else if constexpr (Record<T>) {
    Value out = Value::object();
    for_each_field<T>([&](const auto& field, auto) {
      const auto& member = value.*(field.member);
      if (field.omitted(member)) return;
      if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
        if (!member && !absent_as_null<T>()) return;
      }
      out[std::string(field.key)] = write(member);
    });
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type: add a Schema or a JsonCodec");
  }
}

// Compact text of a value; fails (instead of throwing) on text that is not valid UTF-8.
std::expected<std::string, JsonError> dump_compact(const Value& value);

// Appends a JSON string literal: quote, backslash and control characters escaped (\b \t \n \f
// \r, others as \u00xx), everything else as it is. False when the text is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

JsonError not_utf8_error();

// Appends the compact text of a value, as `write` would build it; false on text that is not
// valid UTF-8.
template <class T>
bool append_text(std::string& out, const T& value) {
  using namespace schema;
  if constexpr (requires { JsonCodec<T>::write_text(out, value); }) {
    return JsonCodec<T>::write_text(out, value);
  } else if constexpr (requires { JsonCodec<T>::write(value); }) {
    auto text = dump_compact(JsonCodec<T>::write(value));
    if (!text) return false;
    out += *text;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return append_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "null";
      return true;
    }
    return append_text(out, *value);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      if (!append_text(out, value[i])) return false;
    }
    out += ']';
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ',';
      first = false;
      if (!append_string(out, k)) return false;
      out += ':';
      if (!append_text(out, v)) return false;
    }
    out += '}';
    return true;
  } else if constexpr (Enumeration<T>) {
    return append_string(out, enum_name(value));
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    bool ok = true;
    for_each_field<T>([&](const auto& field, auto) {
      const auto& member = value.*(field.member);
      if (!ok || field.omitted(member)) return;
      if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
        if (!member && !absent_as_null<T>()) return;
      }
      if (!first) out += ',';
      first = false;
      ok = append_string(out, field.key);
      out += ':';
      ok = ok && append_text(out, member);
    });
    out += '}';
    return ok;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type: add a Schema or a JsonCodec");
  }
}

// The compact JSON text of a value, written directly (no in-memory value in between).
template <class T>
std::expected<std::string, JsonError> write_text(const T& value) {
  std::string out;
  if (!append_text(out, value)) return std::unexpected(not_utf8_error());
  return out;
}

}  // namespace kav::json
