#pragma once

// The TOML half of the schema layer: a cursor (Reader) and a sink (Writer) over toml++ values,
// through which the rules of common/schema.hpp read and write every described type.
//
// Two reading paths share one reader and differ only where noted below:
// - the document path reads a document parsed from text: a table's keys are visited in the order
//   in which they stand in the text (toml++ keeps tables sorted, so the order is recovered from
//   each key's own source position), so that the failure reported is the first in the text (a
//   document handed over to the reader is read in byte order first, see read_document), elements
//   past a record's last key in its array form are ignored, and errors carry the key path and the
//   position in the text;
// - the value path reads an in-memory value (one that a writer built): keys are visited in byte
//   order, extra array elements are an error, and a date-time stands for its text where a string
//   is read.
// A date-time where a record, a list or a map is expected is a type error on both paths.
//
// The writer builds a toml::table by each record's omission rules; an unsigned value above the
// signed 64-bit range of a TOML integer fails the write.

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/schema.hpp"
#include "common/toml_error.hpp"

namespace kav::toml_schema {

enum class ReadPath : std::uint8_t { document, value };

// Tables and arrays nested deeper than this are refused, whether by headers, dotted keys, inline
// tables or arrays: the TOML library, and every walk over its values, recurses once per level.
inline constexpr std::size_t max_toml_depth = 32;

// Parses TOML text; `source_name` names the text in positions ("manifest.toml"). Syntax errors
// (a key repeated in one table included) keep the parser's own message. Before the library sees
// the text, nesting deeper than max_toml_depth, any non-ASCII character outside a string or a
// comment (which TOML does not allow there) or right after a backslash, and the characters the
// library cannot test for white space where it would (after a line-ending backslash) are refused
// with their line and column.
std::expected<toml::table, TomlError> parse(std::string_view text, std::string_view source_name);

// The nesting limit on a value: an error when a table or array inside `node` lies deeper than
// max_toml_depth. Walks without recursing.
std::optional<TomlError> check_depth(const toml::node& node, ReadPath path);

// How a message names a found value: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "sequence", "map", and on the document path "datetime `1979-05-27`" (on the
// value path a date-time is named as the string of its text).
std::string describe(const toml::node& node, ReadPath path);

// The TOML text of a date, a time or a date-time; empty for any other node.
std::string date_time_text(const toml::node& node);

class Reader;

// Specialise for a type with its own TOML form, such as a raw table kept as it stands:
//   template <> struct TomlCodec<T> {
//     // Reads `out` from `node`; on failure reports through r.fail(message, node) or
//     // r.fail_invalid_type(node, expected) and returns false.
//     static bool read(Reader& r, const toml::node& node, T& out);
//     // The TOML value that stands for `value` (a toml::table, toml::array or toml::value<...>).
//     static toml::table write(const T& value);
//     // Optional, for a type written as the table it holds: merges a table overlay into `value`
//     // as merge_tables does, giving what reading the merged written form back would give.
//     static void merge(T& value, const toml::table& overlay);
//   };
// The debug form is DebugForm<T> (common/schema.hpp). Overlaying a value of such a type merges
// the overlay in place where the codec can (merge), else into its written form and reads the
// result back.
template <class T>
struct TomlCodec;

// The schema layer's cursor over a toml++ tree (see schema.hpp), and what a TomlCodec reads with.
// On failure a reader records the first error and every read returns false from then on.
class Reader {
 public:
  // `handed_over`: the tree is the reader's to empty, so raw tables are moved out of it (see
  // to_take) rather than copied, and a document's keys are visited in byte order (see
  // read_document).
  Reader(ReadPath path, const toml::node& root, bool handed_over = false)
      : path_(path), next_(&root), last_(&root), handed_over_(handed_over) {
    // One allocation each for a usual document, however they grow.
    frames_.reserve(16);
    entries_.reserve(64);
    segments_.reserve(16);
  }

  ReadPath path() const { return path_; }
  bool on_document() const { return path_ == ReadPath::document; }

  // Records the first failure, positioned at `at` on the document path; always returns false.
  bool fail(std::string message, const toml::node& at);
  bool fail_invalid_type(const toml::node& found, std::string_view expected);
  bool failed() const { return error_.has_value(); }
  TomlError take_error() { return std::move(*error_); }

  // ---- the schema layer's cursor ----
  schema::Kind kind() const {
    if (!next_) return schema::Kind::other;
    switch (next_->type()) {
      case toml::node_type::string:
        return schema::Kind::string;
      case toml::node_type::integer:
        return schema::Kind::integer;
      case toml::node_type::floating_point:
        return schema::Kind::floating;
      case toml::node_type::boolean:
        return schema::Kind::boolean;
      case toml::node_type::array:
        return schema::Kind::sequence;
      case toml::node_type::table:
        return schema::Kind::map;
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time:
        // An in-memory date-time stands for its text.
        return on_document() ? schema::Kind::other : schema::Kind::string;
      default:
        return schema::Kind::other;
    }
  }
  bool take_bool() {
    const bool v = next_->as_boolean()->get();
    advance();
    return v;
  }
  schema::IntegerValue peek_integer() const {
    const std::int64_t v = next_->as_integer()->get();
    if (v < 0) return {true, v, 0};
    return {false, 0, static_cast<std::uint64_t>(v)};
  }
  std::string_view take_string() {
    if (const auto* s = next_->as_string()) {
      const std::string_view text = s->get();
      advance();
      return text;
    }
    return take_date_time_text();
  }
  // Passes the next value: read per value, so kept inline.
  void advance() {
    last_ = next_;
    next_ = nullptr;
    if (frames_.empty()) return;
    Frame& top = frames_.back();
    if (top.array && ++top.index < top.array->size()) next_ = top.array->get(top.index);
  }
  void skip() { advance(); }
  std::size_t enter_sequence();
  bool at_sequence_end() const { return next_ == nullptr; }
  bool leave_sequence() { return leave(); }
  void enter_map();
  std::optional<std::string_view> next_key() {
    Frame& top = frames_.back();
    if (top.index >= top.end) return std::nullopt;
    const auto [key, value] = entries_[top.index++];
    next_ = value;
    last_ = value;
    return std::string_view(key->str());
  }
  std::size_t count_keys() const { return frames_.back().end - frames_.back().index; }
  bool leave_map() { return leave(); }
  std::optional<std::string_view> enter_unit_variant(std::string_view enum_name);
  bool leave_unit_variant();
  // Keys are held as views: they lie in the tree being read or in the schema.
  void push_key(std::string_view key) { segments_.push_back(Segment{key, 0, false}); }
  void push_index(std::size_t index) { segments_.push_back(Segment{{}, index, true}); }
  void pop_path() { segments_.pop_back(); }
  bool fail(std::string message) { return fail(std::move(message), *last_); }
  bool fail_invalid_type(std::string_view expected) { return fail_invalid_type(*next_, expected); }
  bool repeated_keys_allowed() const { return false; }
  // Elements past a record's last key in its array form are ignored in a document.
  bool extra_elements_ignored() const { return on_document(); }
  bool short_array_names_field() const { return true; }
  struct Mark {
    std::size_t frames;
    std::size_t index;
    const toml::node* next;
    const toml::node* last;
    std::size_t segments;
  };
  Mark mark();
  void restore(const Mark& mark);
  // The value at `node` to move out rather than copy, if the reader may take it: never once a
  // mark was set, as a restore could read the same value again.
  toml::node* to_take(const toml::node& node) {
    return handed_over_ && !marked_ ? const_cast<toml::node*>(&node) : nullptr;
  }
  template <class T>
  requires requires(Reader& r, const toml::node& node, T& out) { TomlCodec<T>::read(r, node, out); }
  bool read_custom(T& out) {
    const toml::node& node = *next_;
    advance();
    return TomlCodec<T>::read(*this, node, out);
  }
  // The node the next read takes.
  const toml::node& next_node() const { return *next_; }

 private:
  using Entry = std::pair<const toml::key*, const toml::node*>;
  struct Frame {
    const toml::node* container;
    const toml::array* array;  // null for a table
    std::size_t index = 0;     // an array's element, or a table's next entry in entries_
    std::size_t end = 0;       // where this frame's entries end in entries_
  };
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  bool leave();
  // A date-time read where a string is: its text.
  std::string_view take_date_time_text();
  // Appends the table's entries to entries_ in the order of this path.
  void append_entries(const toml::table& table);
  // Drops the entries of frames no longer open: the innermost open frame's run ends entries_.
  void drop_entries() { entries_.resize(frames_.empty() ? 0 : frames_.back().end); }

  ReadPath path_;
  const toml::node* next_;  // null at the end of a sequence, and between a table's keys
  const toml::node* last_;  // what a failure without a node of its own points at
  std::vector<Frame> frames_;
  std::vector<Entry> entries_;     // the entries of the open tables, one run per table frame
  std::vector<Segment> segments_;  // the key path
  const toml::table* unit_table_ = nullptr;  // the enumeration being read was given as a table
  std::string scratch_;                      // a date-time's text read as a string
  std::optional<TomlError> error_;
  bool handed_over_;
  bool marked_ = false;
};

// Renders a key path from segments ("a", "b c", "[0]") as `a."b c"[0]`.
std::string join_key_path(const std::vector<std::string>& segments);

// The schema layer's sink that builds a toml++ value, or only checks that one can be built.
// Keys are held as views: the schema layer's keys outlive the value written under them.
class Writer {
 public:
  static constexpr bool every_field = false;

  explicit Writer(bool build = true) : build_(build) { open_.reserve(16); }

  template <class T>
  requires requires(const T& value) { TomlCodec<T>::write(value); }
  bool write_custom(const T& value) {
    if (build_) return put(TomlCodec<T>::write(value));
    return put_nothing();
  }
  // TOML has no null: an absent value leaves its key out.
  bool null() { return put_nothing(); }
  bool boolean(bool v) { return put(v); }
  bool integer(std::int64_t v) { return put(v); }
  bool unsigned_integer(std::uint64_t v);
  bool string(std::string_view v) { return build_ ? put(std::string(v)) : put_nothing(); }
  bool enumerator(std::string_view name) { return string(name); }
  void begin_map() { open(false); }
  bool key(std::string_view key) {
    open_.back().key = key;
    return true;
  }
  void end_map() { close(); }
  void begin_sequence() { open(true); }
  void end_sequence() { close(); }

  std::optional<TomlError> take_error() { return std::move(error_); }
  // The value written last at the top level.
  std::unique_ptr<toml::node> take_node() { return std::move(root_); }

 private:
  // Where the writer stands; the containers being built are kept apart, and only when building,
  // so that a check builds nothing.
  struct Frame {
    bool is_array;
    std::string_view key{};  // a table's key for its next value
    std::size_t count = 0;   // an array's values so far
  };

  template <class V>
  bool put(V&& value) {
    using N = std::remove_cvref_t<V>;
    if (!build_) return put_nothing();
    if (open_.empty()) {
      if constexpr (std::is_same_v<N, toml::table> || std::is_same_v<N, toml::array>) {
        root_ = std::make_unique<N>(std::forward<V>(value));
      } else {
        root_ = std::make_unique<toml::value<N>>(std::forward<V>(value));
      }
      return true;
    }
    Frame& top = open_.back();
    if (top.is_array) {
      arrays_.back().push_back(std::forward<V>(value));
      ++top.count;
    } else {
      tables_.back().insert_or_assign(top.key, std::forward<V>(value));
    }
    return true;
  }
  bool put_nothing() {
    if (!open_.empty() && open_.back().is_array) ++open_.back().count;
    return true;
  }
  void open(bool is_array);
  void close();
  // Where the value being written lies, for a failure.
  std::string key_path() const;

  bool build_;
  std::vector<Frame> open_;
  std::vector<toml::table> tables_;  // the open tables being built, innermost last
  std::vector<toml::array> arrays_;  // the open arrays being built, innermost last
  std::unique_ptr<toml::node> root_;
  std::optional<TomlError> error_;
};

// A string read as the schema layer reads one, moved out of a document handed over to the reader
// (see Reader::to_take) rather than copied. Written as the schema layer writes one.
template <>
struct TomlCodec<std::string> {
  static bool read(Reader& r, const toml::node& node, std::string& out);
};

// A raw table, kept as the reader gave it.
template <>
struct TomlCodec<toml::table> {
  static bool read(Reader& r, const toml::node& node, toml::table& out);
  static toml::table write(const toml::table& value) { return value; }
  static void merge(toml::table& value, const toml::table& overlay);
};

template <class T>
bool read_into(Reader& r, T& out) {
  return schema::read_value(r, out);
}

// Lays the keys of `overlay` into `base`: where both hold a table the two merge, at every depth;
// anything else (an array included) replaces the base's value whole.
void merge_tables(toml::table& base, const toml::table& overlay);

// Reads the reader's next value over `value` (value path): the result is what reading gives for
// value's written form with the overlay merged in as merge_tables does, without that form being
// built. Values the overlay does not reach stay as they are. On failure `value` is partly changed.
template <class T>
bool overlay_into(Reader& r, T& value) {
  if (r.failed()) return false;
  const toml::node& overlay = r.next_node();
  const toml::table* table = overlay.as_table();
  if constexpr (requires(const toml::table& t) { TomlCodec<T>::merge(value, t); }) {
    // A table of its own: merged where it stands, with no written copy to read back.
    if (!table) return schema::read_value(r, value);
    TomlCodec<T>::merge(value, *table);
    r.advance();
    return true;
  } else if constexpr (requires { TomlCodec<T>::write(value); }) {
    // A form of its own: merge with that form itself.
    auto written = TomlCodec<T>::write(value);
    if constexpr (std::is_same_v<decltype(written), toml::table>) {
      if (table) {
        merge_tables(written, *table);
        r.advance();
        return TomlCodec<T>::read(r, written, value);
      }
    }
    return schema::read_value(r, value);
  } else if constexpr (schema::IsOptional<T>::value) {
    // An absent value is not written: the overlay stands alone.
    if (!value) return schema::read_value(r, value);
    return overlay_into(r, *value);
  } else if constexpr (schema::IsStringMap<T>::value || schema::Record<T>) {
    // Written as a table: merged key by key. A record's required keys are there already.
    if (!table) return schema::read_value(r, value);
    r.enter_map();
    while (const auto key = r.next_key()) {
      bool ok = true;
      if constexpr (schema::IsStringMap<T>::value) {
        r.push_key(*key);
        auto it = value.find(std::string(*key));
        ok = it != value.end() ? overlay_into(r, it->second)
                               : schema::read_value(r, value[std::string(*key)]);
        r.pop_path();
      } else {
        const auto index = schema::field_index<T>(*key);
        if (!index) {
          r.skip();
          continue;
        }
        schema::visit_field<T>(*index, [&](const auto& field) {
          auto& member = value.*(field.member);
          r.push_key(field.key);
          // A value left out of the written form is read from the overlay alone.
          ok = field.omitted(member) ? schema::read_value(r, member) : overlay_into(r, member);
          r.pop_path();
        });
      }
      if (!ok) return false;
    }
    return r.leave_map();
  } else {
    // Scalars, enumerations and lists are written as anything but a table: replaced whole.
    return schema::read_value(r, value);
  }
}

// The failure writing `value` would report, found without building its form.
template <class T>
std::optional<TomlError> first_write_error(const T& value) {
  Writer check(false);
  schema::write_value(check, value);
  return check.take_error();
}

// Reads `overlay` over `value` on the value path; see overlay_into.
template <class T>
std::expected<void, TomlError> overlay_value(const toml::node& overlay, T& value) {
  Reader r(ReadPath::value, overlay);
  if (!overlay_into(r, value)) return std::unexpected(r.take_error());
  return {};
}

// Reads a T from a value of a parsed document (document path).
template <class T>
std::expected<T, TomlError> read_document(const toml::node& node) {
  if (auto too_deep = check_depth(node, ReadPath::document)) return std::unexpected(*too_deep);
  Reader r(ReadPath::document, node);
  T out{};
  if (!read_into(r, out)) return std::unexpected(r.take_error());
  return out;
}

// Reads a T into `out` (as default-constructed) from a parsed document handed over to the reader:
// raw tables are moved out of `document` rather than copied, so it is left partly emptied. On
// failure `out` is partly read.
//
// Whether a read succeeds, and what it gives, does not hang on the order in which a table's keys
// are visited: only which failure comes first does. So the keys are first visited in byte order,
// which needs no sorting, and a failed read is repeated in the document's order for its error (the
// tables moved out meanwhile are still tables, which is all a read of one checks).
template <class T>
std::expected<void, TomlError> read_document(toml::table&& document, T& out) {
  if (auto too_deep = check_depth(document, ReadPath::document)) return std::unexpected(*too_deep);
  Reader r(ReadPath::document, document, true);
  if (read_into(r, out)) return {};
  Reader ordered(ReadPath::document, document);
  T again{};
  read_into(ordered, again);
  return std::unexpected(ordered.take_error());
}

// Reads a T from an in-memory value (value path).
template <class T>
std::expected<T, TomlError> read_value(const toml::node& node) {
  if (auto too_deep = check_depth(node, ReadPath::value)) return std::unexpected(*too_deep);
  Reader r(ReadPath::value, node);
  T out{};
  if (!read_into(r, out)) return std::unexpected(r.take_error());
  return out;
}

// Writes a record as a table; an unsigned value above the signed 64-bit range fails the write.
template <schema::Record T>
std::expected<toml::table, TomlError> write_table(const T& value) {
  Writer writer;
  if (!schema::write_value(writer, value)) return std::unexpected(*writer.take_error());
  return std::move(*writer.take_node()->as_table());
}

}  // namespace kav::toml_schema

namespace kav::schema {

// A raw table's debug form is its TOML text on one line.
template <>
struct DebugForm<toml::table> {
  static void append(std::string& out, const toml::table& table);
};

}  // namespace kav::schema
