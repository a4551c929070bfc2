#include "common/json_schema.hpp"

#include <array>
#include <charconv>

#include "common/unicode.hpp"

namespace kav::json {

std::string JsonError::to_string() const {
  if (!line) return message;
  return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

namespace {

// Line and column (1-based, in bytes) of the byte at `offset`.
JsonError positioned(std::string message, std::string_view source, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start + 1};
}

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quote and the
// backslash.
constexpr auto plain_byte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict RFC 8259 tokenizer. Strings are checked to be valid UTF-8.
class Tokenizer {
 public:
  Tokenizer(std::string_view s, TokenList& out) : s_(s), out_(out) {}

  std::optional<JsonError> run() {
    out_.clear();
    out_.source = s_;
    // A rough guess that saves most regrowth of the list.
    out_.tokens.reserve(s_.size() / 8 + 4);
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

  // A token that ends at the current position.
  Token& push(TokenType type) {
    Token& t = out_.tokens.emplace_back();
    t.type = type;
    t.end = i_;
    return t;
  }

  bool value(std::size_t depth) {
    if (i_ >= s_.size()) return fail_here("expected a value");
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        push(TokenType::string).text = text;
        return true;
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
    if (s_.substr(i_, word.size()) != word) return fail_here("invalid literal");
    i_ += word.size();
    push(type).boolean = v;
    return true;
  }

  bool object(std::size_t depth) {
    if (depth > max_depth) return fail_here("recursion limit exceeded");
    const std::size_t open = out_.tokens.size();
    ++i_;
    push(TokenType::begin_object);
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      push(TokenType::end_object);
      return true;
    }
    for (;;) {
      if (i_ >= s_.size()) return fail_eof();
      if (s_[i_] != '"') return fail_here("expected a string key");
      std::string_view key;
      if (!string(key)) return false;
      push(TokenType::key).text = key;
      ++out_.tokens[open].unsigned_integer;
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
      push(TokenType::end_object);
      return true;
    }
  }

  bool array(std::size_t depth) {
    if (depth > max_depth) return fail_here("recursion limit exceeded");
    const std::size_t open = out_.tokens.size();
    ++i_;
    push(TokenType::begin_array);
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      push(TokenType::end_array);
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      ++out_.tokens[open].unsigned_integer;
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
      push(TokenType::end_array);
      return true;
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
        if (!negative) {
          push(TokenType::unsigned_integer).unsigned_integer = magnitude;
          return true;
        }
        if (magnitude <= std::uint64_t{1} << 63) {
          Token& t = push(magnitude == 0 ? TokenType::unsigned_integer : TokenType::integer);
          t.integer = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
      // Too large for 64 bits: it stands as a float, as JSON readers commonly take it.
    }
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    (void)p;
    if (ec == std::errc::result_out_of_range) return fail_at(begin, "number out of range");
    Token& t = push(TokenType::floating);
    t.floating = v;
    t.text = text;
    return true;
  }

  // Reads the string literal at i_. Without escapes the result is a view into the source;
  // otherwise it is decoded into the list's store.
  bool string(std::string_view& result) {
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
        if (!decoded) decoded = &out_.unescaped.emplace_back();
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
    if (decoded) {
      decoded->append(s_.substr(copied_to, i_ - copied_to));
      result = *decoded;
    } else {
      result = s_.substr(start, i_ - start);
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
  std::size_t i_ = 0;
  std::optional<JsonError> error_;
};

const Token& null_token() {
  static const Token t{};
  return t;
}

void flatten_into(const Value& v, TokenList& out) {
  auto push = [&](TokenType type) -> Token& {
    Token& t = out.tokens.emplace_back();
    t.type = type;
    return t;
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      push(TokenType::null);
      break;
    case Value::value_t::boolean:
      push(TokenType::boolean).boolean = v.get<bool>();
      break;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        push(TokenType::unsigned_integer).unsigned_integer = static_cast<std::uint64_t>(i);
      } else {
        push(TokenType::integer).integer = i;
      }
      break;
    }
    case Value::value_t::number_unsigned:
      push(TokenType::unsigned_integer).unsigned_integer = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_float: {
      Token& t = push(TokenType::floating);
      t.floating = v.get<double>();
      t.text = out.unescaped.emplace_back(v.dump());
      break;
    }
    case Value::value_t::string:
      push(TokenType::string).text = v.get_ref<const std::string&>();
      break;
    case Value::value_t::binary:
      push(TokenType::begin_array).unsigned_integer = v.get_binary().size();
      for (auto byte : v.get_binary()) push(TokenType::unsigned_integer).unsigned_integer = byte;
      push(TokenType::end_array);
      break;
    case Value::value_t::object:
      push(TokenType::begin_object).unsigned_integer = v.size();
      for (const auto& [k, item] : v.get_ref<const Value::object_t&>()) {
        push(TokenType::key).text = k;
        flatten_into(item, out);
      }
      push(TokenType::end_object);
      break;
    case Value::value_t::array:
      push(TokenType::begin_array).unsigned_integer = v.size();
      for (const auto& item : v) flatten_into(item, out);
      push(TokenType::end_array);
      break;
  }
}

}  // namespace

const Token& Reader::peek(std::size_t ahead) const {
  return pos_ + ahead < count_ ? tokens_[pos_ + ahead] : null_token();
}

const Token& Reader::next() {
  if (pos_ < count_) return tokens_[pos_++];
  ++pos_;
  return null_token();
}

bool Reader::fail(std::string message) {
  if (error_) return false;
  if (source_.empty()) {
    error_ = JsonError{std::move(message), std::nullopt, std::nullopt};
  } else {
    // Positioned at the last byte of the last token taken.
    const std::size_t last = pos_ == 0 ? 0 : std::min(pos_, count_) - 1;
    const std::size_t end = last < tokens_.size() ? tokens_[last].end : 0;
    error_ = positioned(std::move(message), source_, end == 0 ? 0 : end - 1);
  }
  return false;
}

namespace detail {

std::string describe_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

}  // namespace detail

std::string Reader::describe_next() const {
  const Token& t = peek();
  switch (t.type) {
    case TokenType::null:
      return "null";
    case TokenType::boolean:
      return t.boolean ? "boolean `true`" : "boolean `false`";
    case TokenType::integer:
      return detail::describe_integer(t.integer);
    case TokenType::unsigned_integer:
      return detail::describe_unsigned(t.unsigned_integer);
    case TokenType::floating:
      return "floating point `" + std::string(t.text) + "`";
    case TokenType::string: {
      std::string out = "string ";
      schema::debug_text(out, t.text);
      return out;
    }
    case TokenType::begin_object:
      return "map";
    case TokenType::begin_array:
      return "sequence";
    default:
      return "end of value";
  }
}

void Reader::skip_value() {
  std::size_t depth = 0;
  do {
    if (at_end()) return;
    switch (next().type) {
      case TokenType::begin_object:
      case TokenType::begin_array:
        ++depth;
        break;
      case TokenType::end_object:
      case TokenType::end_array:
        --depth;
        break;
      default:
        break;
    }
  } while (depth > 0);
}

std::optional<JsonError> tokenize(std::string_view text, TokenList& out) {
  return Tokenizer(text, out).run();
}

void flatten(const Value& value, TokenList& out) {
  out.clear();
  flatten_into(value, out);
}

std::expected<std::string, JsonError> dump_compact(const Value& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(not_utf8_error());
  }
}

JsonError not_utf8_error() {
  return JsonError{"text is not valid UTF-8", std::nullopt, std::nullopt};
}

bool append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // One pass both checks and copies: a multi-byte sequence must be whole and valid.
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
  return true;
}

}  // namespace kav::json
