/*
 * Holds the out-of-line parts of the token Reader (recording the first error, counting keys,
 * enumerations given as one-key maps, naming and skipping values) and the helpers that write
 * compact text and JSON string literals.
 */
#include "common/json_schema.hpp"

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace kav::json {

bool Reader::fail(std::string message) {
  // Only the first error is kept; a later failure just returns false.
  if (error_) return false;
  // An empty source means tokens flattened from an in-memory value, which have no place in any
  // text.
  if (list_.source.empty()) {
    error_ = JsonError{std::move(message), std::nullopt, std::nullopt};
  } else {
    // Positioned at the last byte of the last token taken.
    const std::size_t last = pos_ == 0 ? 0 : std::min(pos_, count_) - 1;
    // The min covers a position pushed past the end by next(); end - 1 turns the token's end into
    // its last byte.
    const std::size_t end = last < count_ ? list_.end_of(index_at(last)) : 0;
    error_ = positioned(std::move(message), list_.source, end == 0 ? 0 : end - 1);
  }
  return false;
}

bool Reader::fail_end_of_input() { return fail("unexpected end of input"); }

std::size_t Reader::count_remaining_keys() {
  const std::size_t start = pos_;
  std::size_t count = 0;
  while (next_key()) {
    skip_value();
    ++count;
  }
  // Counting reads the keys ahead, so the position is put back for the caller to read them.
  pos_ = start;
  return count;
}

std::optional<std::string_view> Reader::enter_unit_variant_map(std::string_view enum_name) {
  const TokenType type = pos_ < count_ ? type_at(pos_) : TokenType::null;
  if (type == TokenType::begin_object) {
    ++pos_;
    // Set first, so that leave_unit_variant knows the map's closing brace must still be read.
    unit_in_map_ = true;
    if (auto name = next_key()) return name;
    // No key came: step over the token that ended the map, so the error is placed on it.
    ++pos_;
    fail(schema::invalid_value("map", "map with a single key"));
    return std::nullopt;
  }
  fail_invalid_type("enum " + std::string(enum_name));
  return std::nullopt;
}

bool Reader::leave_unit_variant_map() {
  if (kind() != schema::Kind::null) return fail_invalid_type("unit");
  ++pos_;
  if (pos_ < count_ && type_at(pos_) == TokenType::end_object) {
    ++pos_;
    return true;
  }
  while (next_key()) skip_value();
  ++pos_;
  return fail(schema::invalid_value("map", "map with a single key"));
}

std::string Reader::describe_next() const {
  const Token& t = peek();
  switch (t.type) {
    case TokenType::null:
      return "null";
    case TokenType::boolean:
      return t.boolean ? "boolean `true`" : "boolean `false`";
    case TokenType::integer:
      return schema::describe_integer({true, t.integer, 0});
    case TokenType::unsigned_integer:
      return schema::describe_integer({false, 0, t.unsigned_integer});
    case TokenType::floating:
      // As an in-memory value writes it, so that text and value name it alike.
      return "floating point `" + Value(t.floating).dump() + "`";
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
  if (at_end()) return;
  pos_ = value_end(pos_, count_, [this](std::size_t i) { return type_at(i); });
}

std::expected<std::string, JsonError> dump_compact(const Value& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    // Any library exception from dumping is reported as text that is not valid UTF-8.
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
      const std::size_t len = utf8_sequence_length(text, i);
      // An invalid or cut-off sequence ends the write with false, leaving in `out` what was
      // appended so far.
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The plain run before this byte is copied, and the next run starts just past it.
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
