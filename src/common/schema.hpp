#pragma once

// The record schema layer: each record type is described once by a field table, and its readers
// (JSON text, JSON value, TOML document, TOML value), its writers and its debug form are derived
// from that table. The reading rules are shared by every format:
// - keys match exactly; keys outside the table are skipped with their values;
// - a declared key met twice fails with "duplicate field `{}`";
// - when the keys run out, the first absent required key in declaration order fails with
//   "missing field `{}`"; absent optional keys read as absent, defaulted keys as their default;
// - a record may be given as an array of its values in declaration order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kav::schema {

enum class Presence : std::uint8_t { required, optional, defaulted };

template <class Owner, class Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view key;
  Member Owner::*member;
  Presence presence;
  // The value of an absent defaulted key; value-initialised when null.
  Member (*make_default)() = nullptr;
  // Writing leaves the key out when this holds (an empty list, a default setting...).
  bool (*omit_when)(const Member&) = nullptr;
  // In the array form an absent optional or defaulted value may be left off the end; a key marked
  // positional must still have its element (null is fine for an optional).
  bool positional = false;

  constexpr Field omit_if(bool (*predicate)(const Member&)) const {
    Field copy = *this;
    copy.omit_when = predicate;
    return copy;
  }
  constexpr Field required_in_array() const {
    Field copy = *this;
    copy.positional = true;
    return copy;
  }

  Member default_value() const { return make_default ? make_default() : Member{}; }
  bool omitted(const Member& value) const { return omit_when && omit_when(value); }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> required(std::string_view key, Member Owner::*member) {
  return {key, member, Presence::required};
}

template <class Owner, class Member>
constexpr Field<Owner, std::optional<Member>> optional(std::string_view key,
                                                       std::optional<Member> Owner::*member) {
  return {key, member, Presence::optional};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> defaulted(std::string_view key, Member Owner::*member,
                                         Member (*make_default)() = nullptr) {
  return {key, member, Presence::defaulted, make_default};
}

// Specialise for every record type:
//   template <> struct Schema<T> {
//     static constexpr std::string_view name = "T";
//     static constexpr auto fields = std::tuple{required("a", &T::a), ...};
//     static constexpr bool absent_as_null = true;  // optional: write absent optionals as null
//   };
template <class T>
struct Schema;

template <class T>
concept Record = requires {
  { Schema<T>::name } -> std::convertible_to<std::string_view>;
  Schema<T>::fields;
};

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

template <class T>
constexpr bool absent_as_null() {
  if constexpr (requires { Schema<T>::absent_as_null; }) {
    return Schema<T>::absent_as_null;
  } else {
    return false;
  }
}

// Calls f(field, index) for every field of T, in declaration order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(Schema<T>::fields), std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

// Calls f(field) for the field at a runtime index; returns false when out of range.
template <class T, class F>
constexpr bool visit_field(std::size_t index, F&& f) {
  bool found = false;
  for_each_field<T>([&](const auto& field, auto i) {
    if (i == index) {
      found = true;
      f(field);
    }
  });
  return found;
}

// The index of the field named `key`, or nullopt for a key outside the table.
template <class T>
std::optional<std::size_t> field_index(std::string_view key) {
  std::optional<std::size_t> found;
  for_each_field<T>([&](const auto& field, auto i) {
    if (!found && field.key == key) found = i;
  });
  return found;
}

// "struct X", the text a reader names when it expected a record of type X.
template <class T>
std::string expecting_text() {
  if constexpr (requires { Schema<T>::expecting; }) {
    return std::string(Schema<T>::expecting);
  } else {
    return "struct " + std::string(Schema<T>::name);
  }
}

// How messages name an integer field's width: "u32", "u64", "i64"...
template <class T>
constexpr std::string_view integer_name() {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
  if constexpr (std::is_unsigned_v<T>) {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  } else {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  }
}

// "struct X with N elements": what the array form of X must hold.
std::string record_length_text(std::string_view expecting, std::size_t count);

template <class T>
std::string length_text() {
  return record_length_text(expecting_text<T>(), field_count<T>());
}

// ---- enumerations of unit variants ----

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

// Specialise for every enumeration:
//   template <> struct EnumSchema<E> {
//     static constexpr std::string_view name = "E";
//     static constexpr std::array variants{Variant<E>{"a", E::a}, ...};
//   };
template <class E>
struct EnumSchema;

template <class E>
concept Enumeration = requires {
  { EnumSchema<E>::name } -> std::convertible_to<std::string_view>;
  EnumSchema<E>::variants;
};

template <Enumeration E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& v : EnumSchema<E>::variants) {
    if (v.name == name) return v.value;
  }
  return std::nullopt;
}

template <Enumeration E>
std::string_view enum_name(E value) {
  for (const auto& v : EnumSchema<E>::variants) {
    if (v.value == value) return v.name;
  }
  return {};
}

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_one_of(const std::vector<std::string_view>& names);

template <Enumeration E>
std::string expected_variants() {
  std::vector<std::string_view> names;
  for (const auto& v : EnumSchema<E>::variants) names.push_back(v.name);
  return expected_one_of(names);
}

// ---- the shared message templates ----

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string unknown_variant(std::string_view name, std::string_view expected);

// ---- the debug form ----
// Records print as `Name { key: value, ... }`, enumerations as their variant in UpperCamelCase,
// texts quoted and escaped, optionals as `None` / `Some(value)`, lists as `[a, b]`, maps as
// `{"k": v}`. A type with its own form specialises DebugForm.

template <class T>
struct DebugForm;

void debug_text(std::string& out, std::string_view text);
std::string debug_variant_name(std::string_view wire_name);
std::string debug_field_name(std::string_view key);

template <class T>
void debug_append(std::string& out, const T& value);

template <class T>
std::string debug_string(const T& value) {
  std::string out;
  debug_append(out, value);
  return out;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
void debug_append(std::string& out, const T& value) {
  if constexpr (requires { DebugForm<T>::append(out, value); }) {
    DebugForm<T>::append(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_text(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      out += "Some(";
      debug_append(out, *value);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      debug_append(out, value[i]);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      debug_text(out, k);
      out += ": ";
      debug_append(out, v);
    }
    out += '}';
  } else if constexpr (Enumeration<T>) {
    out += debug_variant_name(enum_name(value));
  } else if constexpr (Record<T>) {
    out += Schema<T>::name;
    out += " {";
    for_each_field<T>([&](const auto& field, auto i) {
      out += i == 0 ? " " : ", ";
      out += debug_field_name(field.key);
      out += ": ";
      debug_append(out, value.*(field.member));
    });
    out += field_count<T>() ? " }" : "}";
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type: add a Schema or a DebugForm");
  }
}

}  // namespace kav::schema
