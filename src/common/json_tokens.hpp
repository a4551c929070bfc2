#pragma once

// JSON text split into a flat list of small tokens (no DOM: a token is a place in the text,
// decoded when read), and in-memory values flattened into the same tokens, so that one reader
// serves both. Only the JSON half of the schema layer includes this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_error.hpp"

namespace kav::json {

using Value = nlohmann::ordered_json;
enum class TokenType : std::uint8_t {
  null,
  boolean,
  integer,  // negative
  unsigned_integer,
  floating,
  string,
  begin_object,
  key,
  end_object,
  begin_array,
  end_array,
};

// A token as a reader sees it, decoded from the list on demand.
struct Token {
  TokenType type = TokenType::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;  // begin_array / begin_object: how many values it holds
  double floating = 0;
  std::string_view text;  // string and key tokens: the decoded text
};

// What the list keeps of a token: a place in the text rather than the decoded value, so that
// a text costs a few times its own size however it is made up. Always made whole, as
// PackedToken{...}: the list's room is made without values (UnfilledAllocator).
struct PackedToken {
  // Text path: where the token starts in the source (a string's or key's content, after its
  // quote). Value path: an index into the list's store of texts or numbers.
  std::uint32_t offset;
  // Text path: the length of its source text (a string's content, escapes undecoded). Open
  // brackets: how many values they hold.
  std::uint32_t size;
  TokenType type;
  bool decoded;  // a string or key whose text is in the store (it held escapes)
};

// Makes a list's elements without a value: room the tokenizer sizes ahead and then fills costs
// nothing to make.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The tokens of one JSON text or value. The texts they view must outlive the list.
struct TokenList {
  std::vector<PackedToken, UnfilledAllocator<PackedToken>> tokens;
  // The decoded text of strings that held escapes, back to back. Sized before the first is
  // written, so that views into it stay put; kept from text to text, so that a list reused for
  // many texts stops allocating.
  std::vector<char> unescaped;
  // Decoded texts by token index, in token order (text path); indexed by offset (value path).
  std::vector<std::pair<std::uint32_t, std::string_view>> texts;
  std::vector<std::uint64_t> numbers;  // value path: a number's bits, indexed by offset
  std::string_view source;             // empty on the in-memory path

  std::size_t size() const { return tokens.size(); }
  // The memory the list holds for reuse, in bytes.
  std::size_t held_bytes() const {
    return tokens.capacity() * sizeof(PackedToken) + unescaped.capacity() +
           texts.capacity() * sizeof(texts[0]) + numbers.capacity() * sizeof(numbers[0]);
  }
  // The text of string or key token `i`. `hint` is a place in `texts` that a reader keeps from
  // call to call: read in order, an escaped text is then found without a search.
  [[gnu::always_inline]] std::string_view text_at(std::size_t i, std::size_t& hint) const {
    const PackedToken& p = tokens[i];
    if (!p.decoded) return std::string_view(source.data() + p.offset, p.size);
    return decoded_text(i, hint);
  }
  // Token `i`, decoded.
  Token at(std::size_t i) const {
    const PackedToken& p = tokens[i];
    Token t;
    t.type = p.type;
    std::size_t hint = 0;
    switch (p.type) {
      case TokenType::string:
      case TokenType::key:
        t.text = text_at(i, hint);
        break;
      case TokenType::begin_object:
      case TokenType::begin_array:
        t.unsigned_integer = p.size;
        break;
      case TokenType::boolean:
      case TokenType::integer:
      case TokenType::unsigned_integer:
      case TokenType::floating:
        decode_scalar(p, t);
        break;
      default:
        break;
    }
    return t;
  }
  // Just past token `i` in the source (text path).
  std::size_t end_of(std::size_t i) const;

  void clear() {
    tokens.clear();
    texts.clear();
    numbers.clear();
    source = {};
  }

 private:
  std::string_view decoded_text(std::size_t i, std::size_t& hint) const;
  void decode_scalar(const PackedToken& p, Token& t) const;
};

// Nesting deeper than this is refused while tokenizing, so no reader recursion can run away.
inline constexpr std::size_t max_depth = 128;
// A text that would make more tokens than this is refused: it bounds the memory of one text
// (12 bytes a token) whatever the text is made of.
inline constexpr std::size_t max_tokens = std::size_t{4} << 20;

// Just past the value that starts at place `first` of [first, last), where `type_at(i)` gives
// the type of the token at place i. Only brackets are counted: what the value holds is passed
// over undecoded. The one walk over a value that is not read.
template <class TypeAt>
std::size_t value_end(std::size_t first, std::size_t last, TypeAt&& type_at) {
  // How each type moves the depth, by a table rather than by branches: a skipped payload is
  // walked token by token.
  constexpr auto step = [] {
    std::array<std::int8_t, static_cast<std::size_t>(TokenType::end_array) + 1> table{};
    table[static_cast<std::size_t>(TokenType::begin_object)] = 1;
    table[static_cast<std::size_t>(TokenType::begin_array)] = 1;
    table[static_cast<std::size_t>(TokenType::end_object)] = -1;
    table[static_cast<std::size_t>(TokenType::end_array)] = -1;
    return table;
  }();
  std::ptrdiff_t depth = 0;
  std::size_t i = first;
  while (i < last) {
    depth += step[static_cast<std::size_t>(type_at(i++))];
    if (depth == 0) break;
  }
  return i;
}

inline std::size_t value_end(const TokenList& list, std::size_t first) {
  return value_end(first, list.size(), [&](std::size_t i) { return list.tokens[i].type; });
}

// Splits `text`, which must hold exactly one JSON value (white space around it allowed), into
// `out`; the text must outlive the list. On a syntax error returns the error.
std::optional<JsonError> tokenize(std::string_view text, TokenList& out);
// The same for a text the caller has already found to be valid UTF-8 (a line of a file checked
// whole), which is then not checked a second time.
std::optional<JsonError> tokenize_valid_utf8(std::string_view text, TokenList& out);
// The end of the run at p[i] of p[0, n), a text known to be valid UTF-8, of bytes that stand for
// themselves inside a JSON string: the first quote, backslash or control character, or `n`.
std::size_t plain_string_end(const char* p, std::size_t i, std::size_t n);
// The text of the JSON string whose content starts at p[0], a text known to be valid UTF-8 of n
// bytes, whose first stop is the backslash at p[i]: its escapes decoded into `out`. Returns the
// place of the closing quote, or `n` when anything else comes first (an escape the tokenizer
// refuses, a control character, the end of the text), which the tokenizer then reads.
std::size_t decode_string(const char* p, std::size_t i, std::size_t n, std::string& out);
// Flattens an in-memory value into `out`; the value must outlive the list.
void flatten(const Value& value, TokenList& out);

// The order in which a value parsed from tokens [first, last) would hold them: each key of an
// object once, at its first place, followed by its last value. Empty when no object there
// repeats a key, and the tokens are read as they stand.
std::vector<std::uint32_t> value_order(const TokenList& tokens, std::size_t first,
                                       std::size_t last);

namespace detail {
// The ways tokenize scans strings, each giving the same tokens and errors; exposed so that tests
// run them all: byte by byte, 16 bytes a step (SSE2), and escaped strings 32 bytes a step (AVX2).
enum class TokenizerPath { portable, sse2, avx2 };
// Whether this build and processor can take `path`.
bool tokenizer_path_available(TokenizerPath path);
// tokenize through `path`, which must be available.
std::optional<JsonError> tokenize_on(TokenizerPath path, std::string_view text, TokenList& out);
}  // namespace detail

// `message` positioned at the byte `offset` of `source` (1-based line and column, in bytes).
JsonError positioned(std::string message, std::string_view source, std::size_t offset);

JsonError out_of_memory_error();

}  // namespace kav::json
