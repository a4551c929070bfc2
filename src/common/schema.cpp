/*
 * Builds the error texts shared by the schema readers, and the pieces of the debug form: quoted,
 * escaped text, and variant and field names reshaped from their wire spelling.
 */
#include "common/schema.hpp"

namespace kav::schema {

std::string record_length_text(std::string_view expecting, std::size_t count) {
  std::string out(expecting);
  // "struct X" with 3 gives "struct X with 3 elements"; with 1 it gives the singular "element".
  out += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return out;
}

std::string expected_one_of(const std::vector<std::string_view>& names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // Names are backquoted: [a] gives `a`, [a, b] gives `a` or `b`, and three or more give one of
  // `a`, `b`, `c`, with no "or" before the last.
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view name, std::string_view expected) {
  return "unknown variant `" + std::string(name) + "`, expected " + std::string(expected);
}

std::string describe_integer(const IntegerValue& v) {
  // Only the field that the negative flag selects is printed: negative with signed_value -5 gives
  // integer `-5`, and the unsigned field is ignored.
  return "integer `" +
         (v.negative ? std::to_string(v.signed_value) : std::to_string(v.unsigned_value)) + "`";
}

void debug_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string debug_variant_name(std::string_view wire_name) {
  std::string out;
  bool upper = true;
  for (char c : wire_name) {
    // Underscores and hyphens are dropped and raise the next lowercase ASCII letter, so
    // dns_over-tls becomes DnsOverTls; other characters pass unchanged.
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string debug_field_name(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    // Only hyphens change, so max-size becomes max_size.
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace kav::schema
