#pragma once

// The JSON half of the schema layer. Text is read through nlohmann's SAX interface into a flat
// list of tokens (no DOM), which the schema-driven reader then pulls from; an in-memory value is
// read by flattening it into the same tokens, so both paths share one reader. Errors made while
// reading text end with " at line {} column {}".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/schema.hpp"

namespace kav::json {

using Value = nlohmann::ordered_json;

struct JsonError {
  std::string message;
  std::optional<std::size_t> line;  // 1-based; absent on the in-memory path
  std::optional<std::size_t> column;

  // The message, with " at line {} column {}" when the position is known.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

enum class TokenType : std::uint8_t {
  null,
  boolean,
  integer,   // negative
  unsigned_integer,
  floating,
  string,
  begin_object,
  key,
  end_object,
  begin_array,
  end_array,
};

struct Token {
  TokenType type = TokenType::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // string and key tokens; the source text of a float
};

// Pulls tokens for the schema reader. On failure a reader records the first error and every
// read function returns false from then on.
class Reader {
 public:
  // `source` is the text the tokens came from (empty on the in-memory path).
  Reader(std::vector<Token>& tokens, std::size_t count, std::string_view source)
      : tokens_(tokens), count_(count), source_(source) {}

  bool at_end() const { return pos_ >= count_; }
  // Token `ahead` places past the next one; a null token past the end.
  const Token& peek(std::size_t ahead = 0) const;
  Token& next();

  // Records an error positioned at the last token taken; always returns false.
  bool fail(std::string message);
  bool failed() const { return error_.has_value(); }
  // For readers that try alternatives (untagged forms): where the next token is, going back to
  // it, and forgetting a failed attempt.
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }
  void clear_error() { error_.reset(); }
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
  std::vector<Token>& tokens_;
  std::size_t count_;
  std::string_view source_;
  std::size_t pos_ = 0;
  std::optional<JsonError> error_;
};

// Specialise for a type with its own JSON form:
//   template <> struct JsonCodec<T> {
//     static bool read(Reader&, T&);
//     static Value write(const T&);
//   };
template <class T>
struct JsonCodec;

template <class T>
bool read_into(Reader& r, T& out);

template <class T>
Value write(const T& value);

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, unsigned long long> ||
                     std::is_same_v<T, unsigned long>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

std::string describe_integer(std::int64_t v);
std::string describe_unsigned(std::uint64_t v);

template <class T>
bool read_integer(Reader& r, T& out) {
  const Token& t = r.peek();
  constexpr auto name = integer_name<T>();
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
    Token& key = r.next();
    auto index = field_index<T>(key.text);
    if (!index) {
      r.skip_value();
      continue;
    }
    if (seen[*index]) return r.fail(duplicate_field(key.text));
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
  auto take_name = [&](const std::string& name) {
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
    out = std::move(r.next().text);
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
    r.next();
    out.clear();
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
      std::string key = std::move(r.next().text);
      if (!read_into(r, out[std::move(key)])) return false;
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

// Tokenises `text`, which must hold exactly one JSON value (white space around it allowed), into
// the first `count` elements of `tokens`. On a syntax error returns the error.
// The list belongs to the caller: a thread_local buffer here would be destroyed at thread exit,
// which the mingw runtime does after freeing its storage (a crash in every exiting thread).
std::optional<JsonError> tokenize(std::string_view text, std::vector<Token>& tokens,
                                  std::size_t& count);
// Flattens an in-memory value into the first `count` elements of `tokens`.
void flatten(const Value& value, std::vector<Token>& tokens, std::size_t& count);

// Reads a T from JSON text holding exactly one value.
template <class T>
std::expected<T, JsonError> read_text(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t count = 0;
  if (auto err = tokenize(text, tokens, count)) return std::unexpected(std::move(*err));
  Reader r(tokens, count, text);
  T out{};
  if (!read_into(r, out)) return std::unexpected(r.take_error());
  return out;
}

// Reads a T from an in-memory value (no position in errors).
template <class T>
std::expected<T, JsonError> read_value(const Value& value) {
  std::vector<Token> tokens;
  std::size_t count = 0;
  flatten(value, tokens, count);
  Reader r(tokens, count, {});
  T out{};
  if (!read_into(r, out)) return std::unexpected(r.take_error());
  return out;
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

template <class T>
std::expected<std::string, JsonError> write_text(const T& value) {
  return dump_compact(write(value));
}

}  // namespace kav::json
