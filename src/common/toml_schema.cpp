#include "common/toml_schema.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/unicode.hpp"

namespace kav::toml_schema {

std::string TomlError::to_string() const {
  std::string out = message;
  std::string where;
  if (!key.empty()) where = "key `" + key + "`";
  if (source || line) {
    if (!where.empty()) where += ", ";
    where += source ? *source : std::string("line");
    if (line) {
      where += (source ? " line " : " ") + std::to_string(*line);
      if (column) where += ", column " + std::to_string(*column);
    }
  }
  if (!where.empty()) out += " (" + where + ")";
  return out;
}

namespace {

std::string too_deep_message() {
  return "nested deeper than " + std::to_string(max_toml_depth) + " levels";
}

// toml++ 3.3.0 asks whether a character is white space through a table whose gaps end in
// __builtin_unreachable: undefined behaviour for these characters wherever it looks for white
// space. That is outside strings and comments, where TOML allows no non-ASCII character anyway,
// and inside a multi-line basic string after a backslash.
bool in_white_space_gap(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

// What the same library skips as white space after a line-ending backslash, beyond ASCII.
bool is_library_white_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// One pass over TOML text that knows just enough of its syntax (strings, comments, headers, keys
// and brackets) to measure nesting and to find non-ASCII text where TOML allows none, or where the
// TOML library would test it for white space.
//
// It reads as the library does where that differs from a plain TOML lexer: a bare value (a
// number, a date, a boolean) is read ahead to the first byte that may end a value, through any
// quote or bracket in it; and a quote where no value may start (after a whole value) opens no
// string, as the library stops there.
class PreScan {
  // What each byte means to the scan; one table load picks the case.
  enum Action : std::uint8_t {
    plain,  // ASCII that is neither white space nor syntax followed here
    blank,  // white space within a line, which changes nothing here
    line_end,
    comment,
    quote,      // opens a string of one of the four kinds
    non_ascii,  // refused outside strings and comments
    syntax,     // [ ] { } , . =
  };

  static constexpr std::array<Action, 256> actions = [] {
    std::array<Action, 256> table{};
    for (std::size_t c = 0x80; c < table.size(); ++c) table[c] = non_ascii;
    for (const char c : std::string_view(" \t\r")) table[static_cast<unsigned char>(c)] = blank;
    for (const char c : std::string_view("[]{},.=")) table[static_cast<unsigned char>(c)] = syntax;
    table['\n'] = line_end;
    table['#'] = comment;
    table['"'] = quote;
    table['\''] = quote;
    return table;
  }();

  // What ends a run of a string's content: a quote, an escape (in a basic string), a line's end.
  // And what a table header's name holds that matters: its end, a string, a dot, non-ASCII.
  // And what ends a bare value where the library looks for its end, or is refused in one.
  enum Stop : std::uint8_t { basic_stop = 1, literal_stop = 2, header_stop = 4, value_stop = 8 };

  static constexpr std::array<std::uint8_t, 256> stops = [] {
    std::array<std::uint8_t, 256> table{};
    table['"'] = basic_stop | header_stop;
    table['\\'] = basic_stop;
    table['\''] = literal_stop | header_stop;
    table['\n'] = basic_stop | literal_stop | header_stop;
    table[']'] = header_stop;
    table['.'] = header_stop;
    for (std::size_t c = 0x80; c < table.size(); ++c) table[c] = header_stop | value_stop;
    for (const char c : std::string_view(" \t\n\v\f\r]},#")) {
      table[static_cast<unsigned char>(c)] |= value_stop;
    }
    return table;
  }();

  // Where the scan stands between tokens.
  enum class Expect : std::uint8_t {
    key,          // a key, or a table header at a line's start
    value,        // a value may start here
    value_ended,  // a whole value (or a header) was read: only its end may follow
  };

  static Action action(char c) { return actions[static_cast<unsigned char>(c)]; }

 public:
  PreScan(std::string_view text, std::string_view source_name)
      : data_(text.data()), size_(text.size()), source_name_(source_name) {}

  // The place and the state are kept in locals: the text's bytes may alias the members, which
  // would otherwise be stored and loaded again at every byte.
  std::optional<TomlError> run() {
    const char* const data = data_;
    const std::size_t size = size_;
    std::size_t i = 0;
    Expect expect = Expect::key;
    std::size_t key_parts = 0;
    std::size_t table_depth = 0;
    std::size_t value_depth = 0;
    while (i < size) {
      const char c = data[i];
      switch (action(c)) {
        case plain:
          if (expect == Expect::value) {
            auto end = bare_value_end(i);
            if (!end) return std::move(end.error());
            i = *end;
            expect = Expect::value_ended;
            continue;
          }
          // Most of a document is bytes that change nothing here: their runs are passed at once.
          if (expect == Expect::key && key_parts == 0) key_parts = 1;
          do ++i;
          while (i < size && action(data[i]) == plain);
          continue;
        case blank:
          do ++i;
          while (i < size && action(data[i]) == blank);
          continue;
        case comment:
          while (i < size && data[i] != '\n') ++i;
          continue;
        case line_end:
          ++i;
          if (open_count_ == 0) {
            expect = Expect::key;
            key_parts = 0;
          }
          continue;
        case quote: {
          if (expect == Expect::value_ended) {
            // The library stops at it, and reads nothing of what follows as a string.
            ++i;
            continue;
          }
          auto end = string_end(i);
          if (!end) return std::move(end.error());
          i = *end;
          if (expect == Expect::value) {
            expect = Expect::value_ended;
          } else if (key_parts == 0) {
            key_parts = 1;
          }
          continue;
        }
        case non_ascii:
          return fail(i, non_ascii_message);
        case syntax:
          break;
      }
      if (expect == Expect::key) {
        if (c == '[' && open_count_ == 0 && key_parts == 0) {
          // [a.b.c] or [[a.b.c]]: the table's own depth is its number of parts.
          ++i;
          std::size_t parts = 1;
          while (true) {
            i = skip_until(i, header_stop);
            if (i == size || data[i] == ']' || data[i] == '\n') break;
            const char h = data[i];
            if (h == '"' || h == '\'') {
              auto end = string_end(i);
              if (!end) return std::move(end.error());
              i = *end;
              continue;
            }
            if (h != '.') return fail(i, non_ascii_message);
            ++parts;
            ++i;
          }
          if (parts > max_toml_depth) return fail(i, too_deep_message());
          table_depth = parts;
          while (i < size && data[i] == ']') ++i;
          expect = Expect::value_ended;  // only a comment or the line's end may follow
          continue;
        }
        if (c == '.') {
          ++key_parts;
        } else if (c == '=') {
          // The key's own tables, then the value's place.
          const std::size_t base = open_count_ > 0 ? innermost().depth : table_depth;
          value_depth = base + std::max<std::size_t>(key_parts, 1);
          if (value_depth - 1 > max_toml_depth) return fail(i, too_deep_message());
          expect = Expect::value;
        } else if (c == '}' && open_count_ > 0) {
          ++i;
          if (close('}')) expect = Expect::value_ended;
          continue;
        } else if (key_parts == 0) {
          key_parts = 1;
        }
        ++i;
        continue;
      }
      if (expect == Expect::value && (c == '.' || c == '=')) {
        // Neither starts a value; the library reads them as a bare one.
        auto end = bare_value_end(i);
        if (!end) return std::move(end.error());
        i = *end;
        expect = Expect::value_ended;
        continue;
      }
      if ((c == '[' || c == '{') && expect == Expect::value) {
        const std::size_t depth =
            open_count_ == 0 || innermost().close == '}' ? value_depth : innermost().depth + 1;
        // Each bracket lies deeper than the one it is in, so the limit bounds their number.
        if (depth > max_toml_depth || open_count_ == open_.size()) {
          return fail(i, too_deep_message());
        }
        open_[open_count_++] = Open{c == '[' ? ']' : '}', depth};
        ++i;
        if (c == '{') {
          expect = Expect::key;
          key_parts = 0;
        }
        continue;
      }
      // A bracket after a whole value opens nothing: the library stops at it.
      ++i;
      if (c == ']' || c == '}') {
        if (close(c)) expect = Expect::value_ended;
      } else if (c == ',' && open_count_ > 0) {
        if (innermost().close == '}') {
          expect = Expect::key;
          key_parts = 0;
        } else {
          expect = Expect::value;
        }
      }
    }
    return std::nullopt;
  }

 private:
  struct Open {
    char close;
    std::size_t depth;  // of the container this bracket opened
  };

  static constexpr char non_ascii_message[] = "non-ASCII character outside a string or comment";
  static constexpr char escaped_non_ascii_message[] = "non-ASCII character after a backslash";

  // The innermost bracket open; only while one is.
  const Open& innermost() const { return open_[open_count_ - 1]; }

  // Closes the innermost bracket when `c` closes it; a stray or mismatched one is the parser's to
  // report.
  bool close(char c) {
    if (open_count_ == 0 || innermost().close != c) return false;
    --open_count_;
    return true;
  }

  bool triple_at(std::size_t at, char quote) const {
    return size_ - at >= 3 && data_[at] == quote && data_[at + 1] == quote &&
           data_[at + 2] == quote;
  }

  // The first place from `i` whose byte has `stop`, or the end.
  std::size_t skip_until(std::size_t i, std::uint8_t stop) const {
    while (i < size_ && !(stops[static_cast<unsigned char>(data_[i])] & stop)) ++i;
    return i;
  }

  // The same for a string's content, eight bytes at a time while eight are left: strings are
  // most of what a document holds between its syntax.
  std::size_t skip_basic_content(std::size_t i) const {
    if constexpr (std::endian::native == std::endian::little) {
      while (size_ - i >= 8) {
        const std::uint64_t word = load_word(i);
        const std::uint64_t hits = zero_bytes(word ^ repeated('"')) |
                                   zero_bytes(word ^ repeated('\\')) |
                                   zero_bytes(word ^ repeated('\n'));
        if (hits) return i + first_marked(hits);
        i += 8;
      }
    }
    return skip_until(i, basic_stop);
  }

  std::size_t skip_literal_content(std::size_t i) const {
    if constexpr (std::endian::native == std::endian::little) {
      while (size_ - i >= 8) {
        const std::uint64_t word = load_word(i);
        const std::uint64_t hits =
            zero_bytes(word ^ repeated('\'')) | zero_bytes(word ^ repeated('\n'));
        if (hits) return i + first_marked(hits);
        i += 8;
      }
    }
    return skip_until(i, literal_stop);
  }

  std::uint64_t load_word(std::size_t at) const {
    std::uint64_t word;
    std::memcpy(&word, data_ + at, sizeof word);
    return word;
  }
  static constexpr std::uint64_t repeated(char c) {
    return 0x0101010101010101u * static_cast<unsigned char>(c);
  }
  // Marks the high bit of each zero byte. A byte above a zero one may be marked as well (the
  // borrow runs upwards), so only the lowest mark is certain: first_marked takes that one.
  static constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    return (word - repeated(1)) & ~word & repeated(static_cast<char>(0x80));
  }
  static std::size_t first_marked(std::uint64_t marks) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  }

  // Where a bare value that starts at `i` ends for the library, which reads it ahead to the first
  // byte that may end a value and asks of each byte on the way whether it is white space.
  std::expected<std::size_t, TomlError> bare_value_end(std::size_t i) const {
    // Its first byte is no stop.
    i = skip_until(i + 1, value_stop);
    if (i < size_ && static_cast<unsigned char>(data_[i]) >= 0x80) {
      return std::unexpected(fail(i, non_ascii_message));
    }
    return i;
  }

  // Where the string of any of the four kinds that opens at `i` ends: past its closing quotes,
  // or at the line's end of a single-line string left open. Its content is not checked, but for
  // what follows a backslash (see escape_end).
  std::expected<std::size_t, TomlError> string_end(std::size_t i) const {
    const char* const data = data_;
    const std::size_t size = size_;
    const char quote = data[i];
    const bool multi_line = triple_at(i, quote);
    i += multi_line ? 3 : 1;
    const bool basic = quote == '"';
    while (i < size) {
      // Only a quote, an escape or a line's end matters inside a string.
      i = basic ? skip_basic_content(i) : skip_literal_content(i);
      if (i == size) return i;
      const char c = data[i];
      if (c == '\\') {  // only a basic string stops at one
        auto end = escape_end(i, multi_line);
        if (!end) return end;
        i = *end;
        continue;
      }
      if (c == '\n' && !multi_line) return i;  // the parser reports it
      if (c == quote && !multi_line) return i + 1;
      if (c == quote && triple_at(i, quote)) {
        // A closing run may carry up to two quotes of the content.
        for (std::size_t run = 0; i < size && data[i] == quote && run < 5; ++run) ++i;
        return i;
      }
      ++i;
    }
    return i;
  }

  // Where the escape at backslash `i` ends in a basic string. The library asks whether what
  // follows a backslash in a multi-line string is white space, and after a line-ending backslash it
  // asks it of everything up to the first character it keeps. Non-ASCII after a backslash and
  // blanks is never valid TOML, so it is refused outright; after the line's end only what the
  // library cannot ask about is.
  std::expected<std::size_t, TomlError> escape_end(std::size_t i, bool multi_line) const {
    const char* const data = data_;
    const std::size_t size = size_;
    std::size_t at = i + 1;
    while (at < size && (data[at] == ' ' || data[at] == '\t')) ++at;
    if (at == size) return size;
    if (static_cast<unsigned char>(data[at]) >= 0x80) {
      return std::unexpected(fail(at, escaped_non_ascii_message));
    }
    const auto line_break = [](char c) { return c >= '\n' && c <= '\r'; };
    if (!multi_line || !line_break(data[at])) return at == i + 1 ? i + 2 : at;
    while (at < size) {
      const char c = data[at];
      if (c == ' ' || c == '\t' || line_break(c)) {
        ++at;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) break;
      std::size_t next = at;
      const char32_t cp = next_code_point(std::string_view(data, size), next);
      if (in_white_space_gap(cp)) {
        return std::unexpected(
            fail(at, code_point_name(cp) + " cannot follow a line-ending backslash"));
      }
      if (!is_library_white_space(cp)) break;
      at = next;
    }
    return at;
  }

  static std::string code_point_name(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
  }

  // The place is counted only when there is an error to report: lines, and columns in characters
  // rather than the bytes of one.
  TomlError fail(std::size_t at, std::string message) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (const char ch : std::string_view(data_, at)) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    return TomlError{.message = std::move(message),
                     .source = std::string(source_name_),
                     .line = static_cast<std::uint32_t>(line),
                     .column = static_cast<std::uint32_t>(column)};
  }

  const char* data_;
  std::size_t size_;
  std::string_view source_name_;
  std::array<Open, max_toml_depth> open_{};  // the brackets open, innermost last
  std::size_t open_count_ = 0;
};

}  // namespace

namespace {

bool is_container(const toml::node& node) {
  const toml::node_type type = node.type();
  return type == toml::node_type::table || type == toml::node_type::array;
}

// Whether a container lies deeper than the limit. Walks depth first with one container open at
// each depth, so it needs no more room than the limit, and no order: what is reported, when one
// does, is found by check_depth's own walk.
bool lies_too_deep(const toml::node& root) {
  struct Level {
    toml::table::const_iterator next;  // a table's children not yet walked, up to `end`
    toml::table::const_iterator end;
    const toml::array* array;  // or else a table
    std::size_t index;         // an array's next child
  };
  std::array<Level, max_toml_depth + 1> levels;
  std::size_t open = 0;
  const auto open_level = [&](const toml::node& container) {
    if (const auto* table = container.as_table()) {
      levels[open++] = Level{table->cbegin(), table->cend(), nullptr, 0};
    } else {
      levels[open++] = Level{{}, {}, container.as_array(), 0};
    }
  };
  if (is_container(root)) open_level(root);
  while (open > 0) {
    Level& level = levels[open - 1];
    const toml::node* child = nullptr;
    if (!level.array) {
      if (level.next != level.end) child = &(level.next++)->second;
    } else if (level.index < level.array->size()) {
      child = level.array->get(level.index++);
    }
    if (!child) {
      --open;
    } else if (is_container(*child)) {
      if (open > max_toml_depth) return true;  // the child's depth is `open`
      open_level(*child);
    }
  }
  return false;
}

}  // namespace

std::optional<TomlError> check_depth(const toml::node& node, ReadPath path) {
  if (!lies_too_deep(node)) return std::nullopt;
  // The containers in the order of a stack: the one reported is the first taken off it too deep.
  std::vector<std::pair<const toml::node*, std::size_t>> pending;
  pending.emplace_back(&node, 0);
  while (!pending.empty()) {
    auto [at, depth] = pending.back();
    pending.pop_back();
    const auto push = [&](const toml::node& child) {
      if (is_container(child)) pending.emplace_back(&child, depth + 1);
    };
    if (depth > max_toml_depth) {
      TomlError error{.message = too_deep_message()};
      if (path == ReadPath::document && at->source().begin.line > 0) {
        if (at->source().path) error.source = std::string(*at->source().path);
        error.line = at->source().begin.line;
        error.column = at->source().begin.column;
      }
      return error;
    }
    if (const auto* table = at->as_table()) {
      for (const auto& [key, child] : *table) push(child);
    } else if (const auto* array = at->as_array()) {
      for (const auto& child : *array) push(child);
    }
  }
  return std::nullopt;
}

std::expected<toml::table, TomlError> parse(std::string_view text, std::string_view source_name) {
  if (auto refused = PreScan(text, source_name).run()) return std::unexpected(std::move(*refused));
  toml::parse_result result = toml::parse(text, std::string(source_name));
  if (!result) {
    const toml::parse_error& e = result.error();
    TomlError error{.message = std::string(e.description()), .source = std::string(source_name)};
    if (e.source().begin.line > 0) {
      error.line = e.source().begin.line;
      error.column = e.source().begin.column;
    }
    return std::unexpected(std::move(error));
  }
  return std::move(result.table());
}

std::string date_time_text(const toml::node& node) {
  std::ostringstream out;
  if (const auto* d = node.as_date()) {
    out << d->get();
  } else if (const auto* t = node.as_time()) {
    out << t->get();
  } else if (const auto* dt = node.as_date_time()) {
    out << dt->get();
  }
  return std::move(out).str();
}

namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, ec == std::errc{} ? end : buf);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string quoted(std::string_view text) {
  std::string out;
  schema::debug_text(out, text);
  return out;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::string describe(const toml::node& node, ReadPath path) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quoted(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      if (path == ReadPath::value) return "string " + quoted(date_time_text(node));
      return "datetime `" + date_time_text(node) + "`";
    default:
      return "nothing";
  }
}

std::string join_key_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!s.empty() && s.front() == '[') {
      out += s;
      continue;
    }
    if (!out.empty()) out += '.';
    out += is_bare_key(s) ? s : quoted(s);
  }
  return out;
}

bool Reader::fail(std::string message, const toml::node& at) {
  if (error_) return false;
  std::vector<std::string> segments;
  segments.reserve(segments_.size());
  for (const Segment& s : segments_) {
    segments.push_back(s.is_index ? "[" + std::to_string(s.index) + "]" : std::string(s.key));
  }
  TomlError error{.message = std::move(message), .key = join_key_path(segments)};
  if (on_document()) {
    const toml::source_region& where = at.source();
    if (where.path) error.source = *where.path;
    if (where.begin.line > 0) {
      error.line = where.begin.line;
      error.column = where.begin.column;
    }
  }
  error_ = std::move(error);
  return false;
}

bool Reader::fail_invalid_type(const toml::node& found, std::string_view expected) {
  return fail(schema::invalid_type(describe(found, path_), expected), found);
}

namespace {

// Checks the value under a variant's key once its name has matched.
bool check_variant_payload(Reader& r, const toml::node& payload) {
  if (const auto* table = payload.as_table()) {
    return table->empty() || r.fail("expected empty table", payload);
  }
  if (const auto* array = payload.as_array()) {
    if (array->empty()) return true;
    if (r.on_document()) {
      // An array of tables written with [[...]] headers, as against an inline array.
      const auto* first = array->get(0)->as_table();
      const bool of_tables = array->is_array_of_tables() && first && !first->is_inline();
      return r.fail(of_tables ? "expected empty array" : "expected empty table", payload);
    }
    return r.fail("expected empty array", payload);
  }
  std::string_view kind = "datetime";
  switch (payload.type()) {
    case toml::node_type::string:
      kind = "string";
      break;
    case toml::node_type::integer:
      kind = "integer";
      break;
    case toml::node_type::floating_point:
      kind = "float";
      break;
    case toml::node_type::boolean:
      kind = "boolean";
      break;
    default:
      break;
  }
  return r.fail("expected table, found " + std::string(kind), payload);
}

}  // namespace

void Reader::append_entries(const toml::table& table) {
  const std::size_t begin = entries_.size();
  for (const auto& [key, value] : table) entries_.emplace_back(&key, &value);
  if (on_document() && !handed_over_) {
    // toml++ holds keys sorted; the document's order comes back from where each key was written.
    // Two keys of one table never share a place, so the sort needs no stability (and no buffer).
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(begin);
    std::sort(first, entries_.end(), [](const Entry& a, const Entry& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
  }
}

std::string_view Reader::take_date_time_text() {
  scratch_ = date_time_text(*next_);
  advance();
  return scratch_;
}

std::size_t Reader::enter_sequence() {
  const toml::array* array = next_->as_array();
  frames_.push_back(Frame{next_, array, 0, entries_.size()});
  last_ = next_;
  next_ = array->empty() ? nullptr : array->get(0);
  return array->size();
}

void Reader::enter_map() {
  const std::size_t begin = entries_.size();
  append_entries(*next_->as_table());
  frames_.push_back(Frame{next_, nullptr, begin, entries_.size()});
  last_ = next_;
  next_ = nullptr;
}

bool Reader::leave() {
  next_ = frames_.back().container;
  frames_.pop_back();
  drop_entries();
  advance();
  return true;
}

std::optional<std::string_view> Reader::enter_unit_variant(std::string_view) {
  const toml::node& node = *next_;
  last_ = &node;
  unit_table_ = nullptr;
  if (const auto* s = node.as_string()) return std::string_view(s->get());
  if (const auto* table = node.as_table()) {
    if (table->empty()) {
      fail("wanted exactly 1 element, found 0 elements", node);
      return std::nullopt;
    }
    if (table->size() > 1) {
      fail("wanted exactly 1 element, more than 1 element", node);
      return std::nullopt;
    }
    unit_table_ = table;
    return std::string_view(table->cbegin()->first.str());
  }
  if (on_document()) {
    fail("wanted string or table", node);
  } else {
    fail(schema::invalid_type("unit variant", "string only"), node);
  }
  return std::nullopt;
}

bool Reader::leave_unit_variant() {
  if (unit_table_ && !check_variant_payload(*this, unit_table_->cbegin()->second)) return false;
  advance();
  return true;
}

Reader::Mark Reader::mark() {
  marked_ = true;
  return Mark{frames_.size(), frames_.empty() ? 0 : frames_.back().index, next_, last_,
              segments_.size()};
}

void Reader::restore(const Mark& mark) {
  frames_.resize(mark.frames);
  drop_entries();
  if (!frames_.empty()) frames_.back().index = mark.index;
  next_ = mark.next;
  last_ = mark.last;
  segments_.resize(mark.segments);
  error_.reset();
}

bool TomlCodec<toml::table>::read(Reader& r, const toml::node& node, toml::table& out) {
  const auto* table = node.as_table();
  if (!table) return r.fail_invalid_type(node, "a map");
  if (toml::node* owned = r.to_take(node)) {
    out = std::move(*owned->as_table());
  } else {
    out = *table;
  }
  return true;
}

bool TomlCodec<std::string>::read(Reader& r, const toml::node& node, std::string& out) {
  if (const auto* text = node.as_string()) {
    if (toml::node* owned = r.to_take(node)) {
      out = std::move(owned->as_string()->get());
    } else {
      out = text->get();
    }
    return true;
  }
  // An in-memory date-time stands for its text.
  if (!r.on_document() && (node.is_date() || node.is_time() || node.is_date_time())) {
    out = date_time_text(node);
    return true;
  }
  return r.fail_invalid_type(node, "a string");
}

void TomlCodec<toml::table>::merge(toml::table& value, const toml::table& overlay) {
  merge_tables(value, overlay);
}

bool Writer::unsigned_integer(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    error_ = TomlError{.message = "u64 value was too large", .key = key_path()};
    return false;
  }
  return put(static_cast<std::int64_t>(v));
}

void Writer::open(bool is_array) {
  open_.push_back(Frame{is_array});
  if (!build_) return;
  if (is_array) {
    arrays_.emplace_back();
  } else {
    tables_.emplace_back();
  }
}

void Writer::close() {
  const bool is_array = open_.back().is_array;
  open_.pop_back();
  if (!build_) {
    put_nothing();
  } else if (is_array) {
    toml::array done = std::move(arrays_.back());
    arrays_.pop_back();
    put(std::move(done));
  } else {
    toml::table done = std::move(tables_.back());
    tables_.pop_back();
    put(std::move(done));
  }
}

std::string Writer::key_path() const {
  std::vector<std::string> segments;
  for (const Frame& frame : open_) {
    segments.push_back(frame.is_array ? "[" + std::to_string(frame.count) + "]"
                                      : std::string(frame.key));
  }
  return join_key_path(segments);
}

void merge_tables(toml::table& base, const toml::table& overlay) {
  for (const auto& [key, value] : overlay) {
    toml::node* existing = base.get(key);
    const toml::table* overlay_table = value.as_table();
    if (existing && existing->is_table() && overlay_table) {
      merge_tables(*existing->as_table(), *overlay_table);
      continue;
    }
    value.visit([&](const auto& v) { base.insert_or_assign(key, v); });
  }
}

}  // namespace kav::toml_schema

namespace kav::schema {

namespace {

void append_node(std::string& out, const toml::node& node) {
  if (const auto* table = node.as_table()) {
    DebugForm<toml::table>::append(out, *table);
  } else if (const auto* array = node.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i) out += ", ";
      append_node(out, *array->get(i));
    }
    out += ']';
  } else if (const auto* s = node.as_string()) {
    debug_text(out, s->get());
  } else if ((node.is_date() || node.is_time() || node.is_date_time())) {
    out += toml_schema::date_time_text(node);
  } else {
    std::string d = toml_schema::describe(node, toml_schema::ReadPath::document);
    // "integer `5`" -> "5"
    auto open = d.find('`');
    out += open == std::string::npos ? d : d.substr(open + 1, d.size() - open - 2);
  }
}

}  // namespace

void DebugForm<toml::table>::append(std::string& out, const toml::table& table) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : table) {
    out += first ? " " : ", ";
    first = false;
    out += toml_schema::join_key_path({std::string(key.str())});
    out += " = ";
    append_node(out, value);
  }
  out += first ? "}" : " }";
}

}  // namespace kav::schema
