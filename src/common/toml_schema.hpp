#pragma once

// The TOML half of the schema layer: readers and writers of every record described by a field
// table (common/schema.hpp), over toml++ values.
//
// Two reading paths share one reader and differ only where noted below:
// - the document path reads a document parsed from text: a table's keys are visited in the order
//   in which they stand in the text (toml++ keeps tables sorted, so the order is recovered from
//   each key's own source position), elements past a record's last key in its array form are
//   ignored, and errors carry the key path and the position in the text;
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
// the text, nesting deeper than max_toml_depth and any non-ASCII character outside a string or a
// comment (which TOML does not allow there) are refused with their line and column.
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

class Reader {
 public:
  explicit Reader(ReadPath path) : path_(path) {}

  ReadPath path() const { return path_; }
  bool on_document() const { return path_ == ReadPath::document; }

  // Records the first failure, positioned at `at` on the document path; always returns false.
  bool fail(std::string message, const toml::node& at);
  bool fail_invalid_type(const toml::node& found, std::string_view expected);
  bool failed() const { return error_.has_value(); }
  TomlError take_error() { return std::move(*error_); }

  // The key path follows the reader down the tree.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop() { path_segments_.pop_back(); }

  // The table's entries in the order of this path.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries(
      const toml::table& table) const;

 private:
  ReadPath path_;
  std::vector<std::string> path_segments_;
  std::optional<TomlError> error_;
};

// Renders a key path from segments ("a", "b c", "[0]") as `a."b c"[0]`.
std::string join_key_path(const std::vector<std::string>& segments);

// Specialise for a type that needs its own TOML form:
//   template <> struct TomlCodec<T> {
//     static bool read(Reader&, const toml::node&, T&);
//     template <class Emit> static std::optional<TomlError> write(const T&, Emit&& emit);
//   };
template <class T>
struct TomlCodec;

template <class T>
bool read_into(Reader& r, const toml::node& node, T& out);

// Writes `value` as one TOML node handed to `emit`; returns the first failure.
template <class T, class Emit>
std::optional<TomlError> write_into(const T& value, Emit&& emit);

// Lays the keys of `overlay` into `base`: where both hold a table the two merge, at every depth;
// anything else (an array included) replaces the base's value whole.
void merge_tables(toml::table& base, const toml::table& overlay);

// Reads `overlay` over `value` (value path): the result is what reading gives for value's written
// form with the overlay merged in as merge_tables does, without that form being built. Values
// the overlay does not reach stay as they are. On failure `value` is partly changed.
template <class T>
bool overlay_into(Reader& r, const toml::node& overlay, T& value);

// The failure write_into would report for `value`, found without building its form.
template <class T>
std::optional<TomlError> first_write_error(const T& value);

namespace detail {

inline bool is_date_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

template <class T>
bool read_integer(Reader& r, const toml::node& node, T& out) {
  constexpr auto name = schema::integer_name<T>();
  const auto* integer = node.as_integer();
  if (!integer) return r.fail_invalid_type(node, name);
  const std::int64_t v = integer->get();
  bool fits;
  if constexpr (std::is_unsigned_v<T>) {
    fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
  } else {
    fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
  }
  if (!fits) return r.fail(schema::invalid_value(describe(node, r.path()), name), node);
  out = static_cast<T>(v);
  return true;
}

bool read_string(Reader& r, const toml::node& node, std::string& out);

// The variant name of an enumeration given as a string or as a table of one key whose value is
// empty; nullopt after a failure.
std::optional<std::string_view> read_variant_name(Reader& r, const toml::node& node);
// Checks the value under a variant's key once its name has matched.
bool check_variant_payload(Reader& r, const toml::node& payload);

template <class E>
bool read_enum(Reader& r, const toml::node& node, E& out) {
  auto name = read_variant_name(r, node);
  if (!name) return false;
  auto value = schema::enum_from_name<E>(*name);
  if (!value) {
    return r.fail(schema::unknown_variant(*name, schema::expected_variants<E>()), node);
  }
  if (const auto* table = node.as_table()) {
    if (!check_variant_payload(r, table->cbegin()->second)) return false;
  }
  out = *value;
  return true;
}

template <class T>
bool read_record_table(Reader& r, const toml::table& table, T& out) {
  using namespace schema;
  std::array<bool, field_count<T>()> seen{};
  for (const auto& [key, value] : r.entries(table)) {
    const auto index = field_index<T>(key->str());
    if (!index) continue;
    if (seen[*index]) return r.fail(duplicate_field(key->str()), *value);
    seen[*index] = true;
    bool ok = true;
    visit_field<T>(*index, [&](const auto& field) {
      r.push_key(field.key);
      ok = read_into(r, *value, out.*(field.member));
      r.pop();
    });
    if (!ok) return false;
  }
  bool ok = true;
  for_each_field<T>([&](const auto& field, auto i) {
    if (!ok || seen[i]) return;
    if (field.presence == Presence::required) {
      ok = r.fail(missing_field(field.key), table);
      return;
    }
    out.*(field.member) = field.default_value();
  });
  return ok;
}

template <class T>
bool read_record_array(Reader& r, const toml::array& array, T& out) {
  using namespace schema;
  bool ok = true;
  for_each_field<T>([&](const auto& field, auto i) {
    if (!ok) return;
    if (i < array.size()) {
      r.push_index(i);
      ok = read_into(r, *array.get(i), out.*(field.member));
      r.pop();
      return;
    }
    // The position of the first required key left without an element, not the array's length.
    if (field.presence == Presence::required) {
      ok = r.fail(invalid_length(i, length_text<T>()), array);
      return;
    }
    out.*(field.member) = field.default_value();
  });
  if (!ok) return false;
  if (!r.on_document() && array.size() > field_count<T>()) {
    return r.fail(invalid_length(array.size(), "fewer elements in array"), array);
  }
  return true;
}

template <class T>
bool read_record(Reader& r, const toml::node& node, T& out) {
  if (const auto* table = node.as_table()) return read_record_table(r, *table, out);
  if (const auto* array = node.as_array()) return read_record_array(r, *array, out);
  return r.fail_invalid_type(node, schema::expecting_text<T>());
}

inline std::optional<TomlError> value_too_large() {
  return TomlError{.message = "u64 value was too large"};
}

// Puts `key` in front of the key path of a failure that arose below it.
std::optional<TomlError> under_key(std::optional<TomlError> error, std::string_view key);
std::optional<TomlError> under_index(std::optional<TomlError> error, std::size_t index);

}  // namespace detail

template <class T>
bool read_into(Reader& r, const toml::node& node, T& out) {
  using namespace schema;
  if (r.failed()) return false;
  if constexpr (requires { TomlCodec<T>::read(r, node, out); }) {
    return TomlCodec<T>::read(r, node, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(r, node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* b = node.as_boolean();
    if (!b) return r.fail_invalid_type(node, "a boolean");
    out = b->get();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer(r, node, out);
  } else if constexpr (std::is_same_v<T, toml::table>) {
    // A raw table, kept as the reader gave it.
    const auto* table = node.as_table();
    if (!table) return r.fail_invalid_type(node, "a map");
    out = *table;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    if (read_into(r, node, *out)) return true;
    out.reset();
    return false;
  } else if constexpr (IsVector<T>::value) {
    const auto* array = node.as_array();
    if (!array) return r.fail_invalid_type(node, "a sequence");
    T items;
    items.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      r.push_index(i);
      const bool ok = read_into(r, *array->get(i), items.emplace_back());
      r.pop();
      if (!ok) return false;
    }
    out = std::move(items);
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    const auto* table = node.as_table();
    if (!table) return r.fail_invalid_type(node, "a map");
    T entries;
    for (const auto& [key, value] : r.entries(*table)) {
      r.push_key(key->str());
      const bool ok = read_into(r, *value, entries[std::string(key->str())]);
      r.pop();
      if (!ok) return false;
    }
    out = std::move(entries);
    return true;
  } else if constexpr (Enumeration<T>) {
    return detail::read_enum(r, node, out);
  } else if constexpr (Record<T>) {
    return detail::read_record(r, node, out);
  } else {
    static_assert(sizeof(T) == 0, "no TOML reader for this type: add a Schema or a TomlCodec");
  }
}

template <class T, class Emit>
std::optional<TomlError> write_into(const T& value, Emit&& emit) {
  using namespace schema;
  if constexpr (requires { TomlCodec<T>::write(value, emit); }) {
    return TomlCodec<T>::write(value, emit);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    emit(value);
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return detail::value_too_large();
      }
    }
    emit(static_cast<std::int64_t>(value));
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, toml::table>) {
    emit(value);
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return std::nullopt;
    return write_into(*value, emit);
  } else if constexpr (IsVector<T>::value) {
    toml::array array;
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto error = write_into(
          value[i], [&](auto&& node) { array.push_back(std::forward<decltype(node)>(node)); });
      if (error) return detail::under_index(std::move(error), i);
    }
    emit(std::move(array));
    return std::nullopt;
  } else if constexpr (IsStringMap<T>::value) {
    toml::table table;
    for (const auto& [key, item] : value) {
      auto error = write_into(item, [&](auto&& node) {
        table.insert_or_assign(key, std::forward<decltype(node)>(node));
      });
      if (error) return detail::under_key(std::move(error), key);
    }
    emit(std::move(table));
    return std::nullopt;
  } else if constexpr (Enumeration<T>) {
    emit(std::string(enum_name(value)));
    return std::nullopt;
  } else if constexpr (Record<T>) {
    toml::table table;
    std::optional<TomlError> error;
    for_each_field<T>([&](const auto& field, auto) {
      if (error) return;
      const auto& member = value.*(field.member);
      if (field.omitted(member)) return;
      error = write_into(member, [&](auto&& node) {
        table.insert_or_assign(field.key, std::forward<decltype(node)>(node));
      });
      if (error) error = detail::under_key(std::move(error), field.key);
    });
    if (error) return error;
    emit(std::move(table));
    return std::nullopt;
  } else {
    static_assert(sizeof(T) == 0, "no TOML writer for this type: add a Schema or a TomlCodec");
  }
}

template <class T>
bool overlay_into(Reader& r, const toml::node& overlay, T& value) {
  using namespace schema;
  if (r.failed()) return false;
  const toml::table* table = overlay.as_table();
  if constexpr (requires { TomlCodec<T>::read(r, overlay, value); }) {
    // A form of its own: merge with that form itself.
    std::unique_ptr<toml::node> written;
    auto error = write_into(value, [&](auto&& node) {
      written =
          std::make_unique<std::remove_cvref_t<decltype(node)>>(std::forward<decltype(node)>(node));
    });
    if (error || !written || !table || !written->is_table()) return read_into(r, overlay, value);
    merge_tables(*written->as_table(), *table);
    return read_into(r, *written, value);
  } else if constexpr (IsOptional<T>::value) {
    // An absent value is not written: the overlay stands alone.
    if (!value) return read_into(r, overlay, value);
    return overlay_into(r, overlay, *value);
  } else if constexpr (std::is_same_v<T, toml::table>) {
    if (!table) return read_into(r, overlay, value);
    merge_tables(value, *table);
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (!table) return read_into(r, overlay, value);
    for (const auto& [key, node] : r.entries(*table)) {
      r.push_key(key->str());
      auto it = value.find(std::string(key->str()));
      const bool ok = it != value.end() ? overlay_into(r, *node, it->second)
                                        : read_into(r, *node, value[std::string(key->str())]);
      r.pop();
      if (!ok) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    // Written as a table: merged key by key. Required keys are there already.
    if (!table) return read_into(r, overlay, value);
    for (const auto& [key, node] : r.entries(*table)) {
      const auto index = field_index<T>(key->str());
      if (!index) continue;
      bool ok = true;
      visit_field<T>(*index, [&](const auto& field) {
        auto& member = value.*(field.member);
        r.push_key(field.key);
        // A value left out of the written form is read from the overlay alone.
        ok = field.omitted(member) ? read_into(r, *node, member) : overlay_into(r, *node, member);
        r.pop();
      });
      if (!ok) return false;
    }
    return true;
  } else {
    // Scalars, enumerations and lists are written as anything but a table: replaced whole.
    return read_into(r, overlay, value);
  }
}

template <class T>
std::optional<TomlError> first_write_error(const T& value) {
  using namespace schema;
  if constexpr (requires { TomlCodec<T>::write(value, [](auto&&) {}); }) {
    return write_into(value, [](auto&&) {});
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> &&
                       sizeof(T) >= sizeof(std::int64_t)) {
    if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
      return detail::value_too_large();
    }
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    return value ? first_write_error(*value) : std::nullopt;
  } else if constexpr (IsVector<T>::value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto error = first_write_error(value[i])) return detail::under_index(std::move(error), i);
    }
    return std::nullopt;
  } else if constexpr (IsStringMap<T>::value) {
    for (const auto& [key, item] : value) {
      if (auto error = first_write_error(item)) return detail::under_key(std::move(error), key);
    }
    return std::nullopt;
  } else if constexpr (Record<T>) {
    std::optional<TomlError> error;
    for_each_field<T>([&](const auto& field, auto) {
      const auto& member = value.*(field.member);
      if (error || field.omitted(member)) return;
      error = detail::under_key(first_write_error(member), field.key);
    });
    return error;
  } else {
    return std::nullopt;  // strings, booleans, narrower integers, enumerations, raw tables
  }
}

// Reads `overlay` over `value` on the value path; see overlay_into.
template <class T>
std::expected<void, TomlError> overlay_value(const toml::node& overlay, T& value) {
  Reader r(ReadPath::value);
  if (!overlay_into(r, overlay, value)) return std::unexpected(r.take_error());
  return {};
}

// Reads a T from a value of a parsed document (document path).
template <class T>
std::expected<T, TomlError> read_document(const toml::node& node) {
  if (auto too_deep = check_depth(node, ReadPath::document)) return std::unexpected(*too_deep);
  Reader r(ReadPath::document);
  T out{};
  if (!read_into(r, node, out)) return std::unexpected(r.take_error());
  return out;
}

// Reads a T from an in-memory value (value path).
template <class T>
std::expected<T, TomlError> read_value(const toml::node& node) {
  if (auto too_deep = check_depth(node, ReadPath::value)) return std::unexpected(*too_deep);
  Reader r(ReadPath::value);
  T out{};
  if (!read_into(r, node, out)) return std::unexpected(r.take_error());
  return out;
}

// Writes a record as a table.
template <schema::Record T>
std::expected<toml::table, TomlError> write_table(const T& value) {
  toml::table out;
  auto error = write_into(value, [&](toml::table&& table) { out = std::move(table); });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

}  // namespace kav::toml_schema

namespace kav::schema {

// A raw table's debug form is its TOML text on one line.
template <>
struct DebugForm<toml::table> {
  static void append(std::string& out, const toml::table& table);
};

}  // namespace kav::schema
