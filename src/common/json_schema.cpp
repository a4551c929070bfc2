#include "common/json_schema.hpp"

#include <cstdio>

namespace kav::json {

std::string JsonError::to_string() const {
  if (!line) return message;
  return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

namespace {

// The caller's token list, filled from the front; tokens past `count` are stale but keep their
// strings' capacity when a caller reuses the list.
struct TokenBuffer {
  std::vector<Token>& tokens;
  std::size_t count = 0;

  Token& push(TokenType type) {
    if (count == tokens.size()) tokens.emplace_back();
    Token& t = tokens[count++];
    t.type = type;
    return t;
  }
};

class Collector {
 public:
  explicit Collector(TokenBuffer& b) : b_(b) {}

  bool null() {
    b_.push(TokenType::null);
    return true;
  }
  bool boolean(bool v) {
    b_.push(TokenType::boolean).boolean = v;
    return true;
  }
  bool number_integer(std::int64_t v) {
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    b_.push(TokenType::integer).integer = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    b_.push(TokenType::unsigned_integer).unsigned_integer = v;
    return true;
  }
  bool number_float(double v, const std::string& raw) {
    Token& t = b_.push(TokenType::floating);
    t.floating = v;
    t.text = raw;
    return true;
  }
  bool string(std::string& v) {
    b_.push(TokenType::string).text.swap(v);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    b_.push(TokenType::begin_object);
    return true;
  }
  bool key(std::string& v) {
    b_.push(TokenType::key).text.swap(v);
    return true;
  }
  bool end_object() {
    b_.push(TokenType::end_object);
    return true;
  }
  bool start_array(std::size_t) {
    b_.push(TokenType::begin_array);
    return true;
  }
  bool end_array() {
    b_.push(TokenType::end_array);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = reword(ex.what());
    return false;
  }

  std::optional<JsonError> error;

 private:
  // The library says "[json.exception.parse_error.101] parse error at line 1, column 3: what";
  // the system says "what at line 1 column 3".
  static JsonError reword(std::string_view what) {
    JsonError out;
    std::size_t line = 0, column = 0;
    const auto at = what.find(" at line ");
    if (at != std::string_view::npos &&
        std::sscanf(std::string(what.substr(at)).c_str(), " at line %zu, column %zu", &line,
                    &column) == 2) {
      out.line = line;
      out.column = column;
      const auto colon = what.find(": ", at);
      out.message = std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
    } else {
      const auto bracket = what.find("] ");
      out.message = std::string(bracket == std::string_view::npos ? what : what.substr(bracket + 2));
      out.line = 1;
      out.column = 0;
    }
    return out;
  }

  TokenBuffer& b_;
};

// Line and column (1-based, in bytes) of the last byte of token `index`, found by scanning the
// source again: tokens are taken in source order, so the k-th lexical token is token k. Only
// errors pay for this.
std::pair<std::size_t, std::size_t> token_end_position(std::string_view s, std::size_t index) {
  constexpr std::string_view separators = " \t\r\n,:";
  constexpr std::string_view scalar_end = " \t\r\n,:]}";
  std::size_t pos = 0, last = 0;
  for (std::size_t k = 0; k <= index; ++k) {
    while (pos < s.size() && separators.find(s[pos]) != std::string_view::npos) ++pos;
    if (pos >= s.size()) break;
    std::size_t end = pos + 1;
    if (s[pos] == '"') {
      while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, s.size());
    } else if (std::string_view("{}[]").find(s[pos]) == std::string_view::npos) {
      while (end < s.size() && scalar_end.find(s[end]) == std::string_view::npos) ++end;
    }
    last = end - 1;
    pos = end;
  }
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < last && i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, last - line_start + 1};
}

const Token& null_token() {
  static const Token t{};
  return t;
}

void flatten_into(const Value& v, TokenBuffer& b) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      b.push(TokenType::null);
      break;
    case Value::value_t::boolean:
      b.push(TokenType::boolean).boolean = v.get<bool>();
      break;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        b.push(TokenType::unsigned_integer).unsigned_integer = static_cast<std::uint64_t>(i);
      } else {
        b.push(TokenType::integer).integer = i;
      }
      break;
    }
    case Value::value_t::number_unsigned:
      b.push(TokenType::unsigned_integer).unsigned_integer = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_float: {
      Token& t = b.push(TokenType::floating);
      t.floating = v.get<double>();
      t.text = v.dump();
      break;
    }
    case Value::value_t::string:
      b.push(TokenType::string).text = v.get_ref<const std::string&>();
      break;
    case Value::value_t::binary:
      b.push(TokenType::begin_array);
      for (auto byte : v.get_binary()) b.push(TokenType::unsigned_integer).unsigned_integer = byte;
      b.push(TokenType::end_array);
      break;
    case Value::value_t::object:
      b.push(TokenType::begin_object);
      for (const auto& [k, item] : v.items()) {
        b.push(TokenType::key).text = k;
        flatten_into(item, b);
      }
      b.push(TokenType::end_object);
      break;
    case Value::value_t::array:
      b.push(TokenType::begin_array);
      for (const auto& item : v) flatten_into(item, b);
      b.push(TokenType::end_array);
      break;
  }
}

}  // namespace

const Token& Reader::peek(std::size_t ahead) const {
  return pos_ + ahead < count_ ? tokens_[pos_ + ahead] : null_token();
}

Token& Reader::next() {
  if (pos_ < count_) return tokens_[pos_++];
  ++pos_;
  return const_cast<Token&>(null_token());
}

bool Reader::fail(std::string message) {
  if (error_) return false;
  JsonError e{std::move(message), std::nullopt, std::nullopt};
  if (!source_.empty()) {
    const std::size_t last = pos_ == 0 ? 0 : std::min(pos_, count_) - 1;
    auto [line, column] = token_end_position(source_, last);
    e.line = line;
    e.column = column;
  }
  error_ = std::move(e);
  return false;
}

namespace detail {

std::string describe_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

}  // namespace detail

std::string Reader::describe_next() const {
  const Token& t = peek();
  switch (t.type) {
    case TokenType::null: return "null";
    case TokenType::boolean: return t.boolean ? "boolean `true`" : "boolean `false`";
    case TokenType::integer: return detail::describe_integer(t.integer);
    case TokenType::unsigned_integer: return detail::describe_unsigned(t.unsigned_integer);
    case TokenType::floating: return "floating point `" + t.text + "`";
    case TokenType::string: {
      std::string out = "string ";
      schema::debug_text(out, t.text);
      return out;
    }
    case TokenType::begin_object: return "map";
    case TokenType::begin_array: return "sequence";
    default: return "end of value";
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

std::optional<JsonError> tokenize(std::string_view text, std::vector<Token>& tokens,
                                  std::size_t& count) {
  TokenBuffer b{tokens};
  Collector collector(b);
  nlohmann::json::sax_parse(text.begin(), text.end(), &collector, nlohmann::json::input_format_t::json,
                            true);
  count = b.count;
  return std::move(collector.error);
}

void flatten(const Value& value, std::vector<Token>& tokens, std::size_t& count) {
  TokenBuffer b{tokens};
  flatten_into(value, b);
  count = b.count;
}

std::expected<std::string, JsonError> dump_compact(const Value& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    const auto bracket = what.find("] ");
    return std::unexpected(JsonError{
        std::string(bracket == std::string_view::npos ? what : what.substr(bracket + 2)),
        std::nullopt, std::nullopt});
  }
}

}  // namespace kav::json
