#pragma once

// The record schema layer: each record type is described once by a field table, and its readers
// (JSON text, JSON value, TOML document, TOML value), its writers and its debug form are derived
// from that table. The reading rules are shared by every format:
// - keys match exactly; keys outside the table are skipped with their values;
// - a declared key met twice fails with "duplicate field `{}`";
// - when the keys run out, the first absent required key in declaration order fails with
//   "missing field `{}`"; absent optional keys read as absent, defaulted keys as their default;
// - a record may be given as an array of its values in declaration order.
//
// Those rules, and the ones for enumerations, optionals, lists, maps and tagged variants, are
// written once below (read_value / write_value) over a reading cursor and a writing sink that
// each format supplies as a concrete type; the formats only say how their own syntax looks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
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
  // Writing leaves the key out when the list, map or text is empty.
  constexpr Field omit_if_empty() const {
    return omit_if([](const Member& value) { return value.empty(); });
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
  }
  (std::make_index_sequence<field_count<T>()>{});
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

// Whether `key` is the name `known` of a table: sizes first, then the bytes, compared inline,
// since a table's names are constants (a library call per name costs more than the comparison).
[[gnu::always_inline]] inline bool is_name(std::string_view known, std::string_view key) {
  return known.size() == key.size() && std::memcmp(known.data(), key.data(), known.size()) == 0;
}

// The index of the field named `key`, or field_count<T>() for a key outside the table. A plain
// index: an optional built up field by field is kept in memory and read back whole, which stalls.
template <class T>
[[gnu::always_inline]] inline std::size_t field_slot(std::string_view key) {
  std::size_t found = field_count<T>();
  for_each_field<T>([&](const auto& field, auto i) {
    if (found == field_count<T>() && is_name(field.key, key)) found = i;
  });
  return found;
}

// The index of the field named `key`, or nullopt for a key outside the table.
template <class T>
std::optional<std::size_t> field_index(std::string_view key) {
  const std::size_t found = field_slot<T>(key);
  if (found == field_count<T>()) return std::nullopt;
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

namespace detail {
// Whether `name` is the name of variant I of E, that name a constant of the code.
template <class E, std::size_t I>
[[gnu::always_inline]] inline bool is_variant_name(std::string_view name) {
  constexpr std::string_view known = EnumSchema<E>::variants[I].name;
  return is_name(known, name);
}
}  // namespace detail

template <Enumeration E>
[[gnu::always_inline]] inline std::optional<E> enum_from_name(std::string_view name) {
  constexpr auto& variants = EnumSchema<E>::variants;
  if constexpr (variants.size() <= 16) {
    // Name by name, unrolled, each compared inline.
    std::optional<E> found;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_cast<void>(
          ((detail::is_variant_name<E, I>(name) ? (found = variants[I].value, true) : false) ||
           ...));
    }
    (std::make_index_sequence<variants.size()>{});
    return found;
  } else {
    for (const auto& v : variants) {
      if (is_name(v.name, name)) return v.value;
    }
    return std::nullopt;
  }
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

// ---- tagged variants ----
// A type holding a std::variant member is described by its alternatives, in the variant's order:
//   template <> struct VariantSchema<T> {
//     static constexpr std::string_view name = "T";
//     static constexpr Tagging tagging = Tagging::external;
//     static constexpr auto member = &T::value;  // the std::variant
//     static constexpr auto alternatives = std::tuple{newtype("A", &T::A::text),
//     alternative<B>("B")};
//   };
// Externally tagged: a map of one key, the tag, whose value is the payload. Untagged: the payload
// alone, the first alternative that reads it taken. A record alternative is a struct variant: its
// payload is a map only, and the debug form names it by its own schema name; any other alternative
// shows as `Tag(payload)`.

enum class Tagging : std::uint8_t { external, untagged };

// An alternative whose payload is one member of it.
template <class Alt, class Payload>
struct Newtype {
  using type = Alt;
  using payload_type = Payload;
  std::string_view tag;
  Payload Alt::*member;

  Payload& payload(Alt& alt) const { return alt.*member; }
  const Payload& payload(const Alt& alt) const { return alt.*member; }
};

// An alternative that is its own payload.
template <class Alt>
struct Plain {
  using type = Alt;
  using payload_type = Alt;
  std::string_view tag;

  Alt& payload(Alt& alt) const { return alt; }
  const Alt& payload(const Alt& alt) const { return alt; }
};

template <class Alt, class Payload>
constexpr Newtype<Alt, Payload> newtype(std::string_view tag, Payload Alt::*member) {
  return {tag, member};
}

template <class Alt>
constexpr Plain<Alt> alternative(std::string_view tag) {
  return {tag};
}

template <class T>
struct VariantSchema;

template <class T>
concept Tagged = requires {
  { VariantSchema<T>::name } -> std::convertible_to<std::string_view>;
  VariantSchema<T>::alternatives;
  VariantSchema<T>::member;
};

template <class T>
constexpr std::size_t alternative_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(VariantSchema<T>::alternatives)>>;
}

// Calls f(alternative, index) for the alternative at a runtime index.
template <class T, class F>
constexpr void visit_alternative(std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (f(std::get<I>(VariantSchema<T>::alternatives),
                      std::integral_constant<std::size_t, I>{}),
                    0)
                 : 0),
     ...);
  }
  (std::make_index_sequence<alternative_count<T>()>{});
}

// Calls f(alternative, index) for the alternative tagged `tag`, the tags compared in one unrolled
// pass; false when no alternative has that tag.
template <class T, class F>
[[gnu::always_inline]] inline bool visit_tagged_alternative(std::string_view tag, F&& f) {
  bool found = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(((is_name(std::get<I>(VariantSchema<T>::alternatives).tag, tag)
                            ? (f(std::get<I>(VariantSchema<T>::alternatives),
                                 std::integral_constant<std::size_t, I>{}),
                               found = true)
                            : false) ||
                       ...));
  }
  (std::make_index_sequence<alternative_count<T>()>{});
  return found;
}

template <class T>
std::string expected_alternatives() {
  std::vector<std::string_view> tags;
  std::apply([&](const auto&... alt) { (tags.push_back(alt.tag), ...); },
             VariantSchema<T>::alternatives);
  return expected_one_of(tags);
}

// ---- the debug form's texts ----

void debug_text(std::string& out, std::string_view text);
std::string debug_variant_name(std::string_view wire_name);
std::string debug_field_name(std::string_view key);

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

// ---- reading ----
// A cursor stands before one value of its format's input at a time. What the rules ask of it:
//   Kind kind() const;                    the next value's kind (null past the input's end)
//   bool take_bool();                     kind() == boolean
//   IntegerValue peek_integer() const;    kind() == integer; advance() takes it
//   std::string_view take_string();       kind() == string
//   void advance();                       passes over the next scalar
//   void skip();                          passes over the next value, whatever it holds
//   std::size_t enter_sequence();         kind() == sequence; returns how many it holds (a hint)
//   bool at_sequence_end() const;  bool leave_sequence();
//   void enter_map();                     kind() == map
//   std::optional<std::string_view> next_key();   the key before the next value, none at the end
//   std::size_t count_keys();             how many keys the entered map has left, not moving
//   bool leave_map();
//   std::optional<std::string_view> enter_unit_variant(std::string_view enum_name);
//   bool leave_unit_variant();            an enumeration's variant name, and what may follow it
//   void push_key(std::string_view); void push_index(std::size_t); void pop_path();
//   bool fail(std::string message);       at the value or container last taken; returns false
//   bool fail_invalid_type(std::string_view expected);   names and passes over the next value
//   bool failed() const;
//   bool repeated_keys_allowed() const;   a repeated record key overwrites instead of failing
//   bool extra_elements_ignored() const;  a record's array form may run past its fields
//   bool short_array_names_field() const; a short array form is named by the position of the
//                                         field left without an element, not by its length
//   Mark mark(); void restore(Mark);      back to a place, the failure since then forgotten
//   bool read_custom(T&);                 optional, per type: the format's own form of T

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, map, sequence, other };

struct IntegerValue {
  bool negative = false;
  std::int64_t signed_value = 0;     // when negative
  std::uint64_t unsigned_value = 0;  // otherwise
};

std::string describe_integer(const IntegerValue& v);

template <class C, class T>
bool read_value(C& c, T& out);

namespace detail {

// read_value for a cursor that has not failed: the rules below call it only after every read
// before succeeded, and are entered through read_value, which makes that check once.
template <class C, class T>
bool read_next(C& c, T& out);

// The room a list reserves for the count its input announces is capped: a list of small values
// must not reserve room for as many large elements.
inline constexpr std::size_t reserve_budget = std::size_t{1} << 20;

template <class T, class C>
bool read_integer(C& c, T& out) {
  constexpr auto name = integer_name<T>();
  if (c.kind() != Kind::integer) return c.fail_invalid_type(name);
  const IntegerValue v = c.peek_integer();
  bool fits;
  if (v.negative) {
    if constexpr (std::is_signed_v<T>) {
      fits = v.signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    } else {
      fits = false;
    }
  } else {
    fits = v.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }
  c.advance();
  if (!fits) return c.fail(invalid_value(describe_integer(v), name));
  out = v.negative ? static_cast<T>(v.signed_value) : static_cast<T>(v.unsigned_value);
  return true;
}

template <class C, class T>
bool read_member(C& c, std::string_view key, T& member) {
  c.push_key(key);
  const bool ok = read_next(c, member);
  c.pop_path();
  return ok;
}

template <class T, class C>
bool read_record_array(C& c, T& out) {
  c.enter_sequence();
  std::size_t read = 0;
  bool ok = true;
  bool ended = false;
  for_each_field<T>([&](const auto& field, auto i) {
    if (!ok) return;
    auto& member = out.*(field.member);
    if (!ended && c.at_sequence_end()) ended = true;
    if (ended) {
      if (field.presence == Presence::required || field.positional) {
        c.leave_sequence();
        ok = c.fail(invalid_length(c.short_array_names_field() ? i : read, length_text<T>()));
        return;
      }
      member = field.default_value();
      return;
    }
    c.push_index(read);
    ok = read_next(c, member);
    c.pop_path();
    ++read;
  });
  if (!ok) return false;
  if (c.at_sequence_end()) return c.leave_sequence();
  std::size_t total = read;
  while (!c.at_sequence_end()) {
    c.skip();
    ++total;
  }
  if (!c.leave_sequence()) return false;
  return c.extra_elements_ignored() || c.fail(invalid_length(total, "fewer elements in array"));
}

// A set of a record's fields by their index, as the bits of the smallest word that holds them.
template <std::size_t N>
using FieldSet = std::conditional_t<
    (N <= 8), std::uint8_t,
    std::conditional_t<(N <= 16), std::uint16_t,
                       std::conditional_t<(N <= 32), std::uint32_t, std::uint64_t>>>;

template <class Set, std::size_t N>
constexpr Set all_fields() {
  static_assert(N <= 64, "a record of more than 64 fields needs a wider set");
  return N == 64 ? ~Set{0} : static_cast<Set>((std::uint64_t{1} << N) - 1);
}

// `array_form`: whether the record may be given as an array of its values.
template <class T, class C>
bool read_record(C& c, T& out, bool array_form = true) {
  const Kind kind = c.kind();
  if (kind == Kind::sequence && array_form) return read_record_array(c, out);
  if (kind != Kind::map) return c.fail_invalid_type(expecting_text<T>());
  c.enter_map();
  // The fields met, a bit each: one word kept in a register, and when every field was given the
  // pass over the absent ones is one comparison.
  using Seen = FieldSet<field_count<T>()>;
  constexpr Seen all = all_fields<Seen, field_count<T>()>();
  Seen seen = 0;
  while (const auto key = c.next_key()) {
    const std::size_t index = field_slot<T>(*key);
    if (index == field_count<T>()) {
      c.skip();
      continue;
    }
    const Seen bit = static_cast<Seen>(Seen{1} << index);
    if ((seen & bit) && !c.repeated_keys_allowed()) return c.fail(duplicate_field(*key));
    seen |= bit;
    bool ok = true;
    visit_field<T>(index,
                   [&](const auto& field) { ok = read_member(c, field.key, out.*(field.member)); });
    if (!ok) return false;
  }
  if (!c.leave_map()) return false;
  if (seen == all) return true;
  bool ok = true;
  for_each_field<T>([&](const auto& field, auto i) {
    if (!ok || (seen & (Seen{1} << i))) return;
    if (field.presence == Presence::required) {
      ok = c.fail(missing_field(field.key));
      return;
    }
    out.*(field.member) = field.default_value();
  });
  return ok;
}

template <class E, class C>
bool read_enum(C& c, E& out) {
  const auto name = c.enter_unit_variant(EnumSchema<E>::name);
  if (!name) return false;
  const auto value = enum_from_name<E>(*name);
  if (!value) return c.fail(unknown_variant(*name, expected_variants<E>()));
  if (!c.leave_unit_variant()) return false;
  out = *value;
  return true;
}

template <class A>
constexpr bool is_struct_variant =
    Record<typename A::payload_type>&& std::is_same_v<A, Plain<typename A::payload_type>>;

// Reads an alternative's payload into `value`, a fresh alternative.
template <class Alt, class C>
bool read_payload(C& c, const Alt& alt, typename Alt::type& value) {
  if constexpr (is_struct_variant<Alt>) {
    return read_record(c, alt.payload(value), false);
  } else {
    return read_next(c, alt.payload(value));
  }
}

// Tried in turn: a failed alternative leaves `out` as it was for the next.
template <class T, class Alt, class C>
bool read_alternative(C& c, const Alt& alt, T& out) {
  typename Alt::type value{};
  const bool ok = read_payload(c, alt, value);
  if (ok) (out.*(VariantSchema<T>::member)) = std::move(value);
  return ok;
}

template <class T, class C>
bool read_external(C& c, T& out) {
  const auto not_single_key = [&c] {
    return c.fail(invalid_value("map", "map with a single key"));
  };
  if (c.kind() == Kind::string) {
    // A bare tag: every alternative carries a payload, so a known tag fails too.
    const std::string_view tag = c.take_string();
    bool is_struct = false;
    const bool known = visit_tagged_alternative<T>(tag, [&](const auto& alt, auto) {
      is_struct = is_struct_variant<std::remove_cvref_t<decltype(alt)>>;
    });
    if (!known) return c.fail(unknown_variant(tag, expected_alternatives<T>()));
    return c.fail(invalid_type("unit variant", is_struct ? "struct variant" : "newtype variant"));
  }
  if (c.kind() != Kind::map) return c.fail_invalid_type("string or map");
  c.enter_map();
  // The key count is checked before the tag, as an in-memory map is judged whole.
  if (c.count_keys() != 1) {
    while (c.next_key()) c.skip();
    c.leave_map();
    return not_single_key();
  }
  const std::string_view tag = *c.next_key();
  // The tag is looked up and its payload read in one pass over the alternatives.
  bool ok = false;
  const bool known =
      visit_tagged_alternative<T>(tag, [&] [[gnu::always_inline]] (const auto& alt, auto i) {
        c.push_key(tag);
        // Built in place: on a failure the whole read is given up, so nothing needs the old value.
        ok = read_payload(c, alt, (out.*(VariantSchema<T>::member)).template emplace<i>());
        c.pop_path();
      });
  if (!known) return c.fail(unknown_variant(tag, expected_alternatives<T>()));
  return ok && c.leave_map();
}

template <class T, class C>
bool read_untagged(C& c, T& out) {
  bool ok = false;
  std::apply(
      [&](const auto&... alt) {
        const auto attempt = [&](const auto& a) {
          const auto mark = c.mark();
          ok = read_alternative(c, a, out);
          if (!ok) c.restore(mark);
          return ok;
        };
        (attempt(alt) || ...);
      },
      VariantSchema<T>::alternatives);
  if (ok) return true;
  c.skip();
  return c.fail("data did not match any variant of untagged enum " +
                std::string(VariantSchema<T>::name));
}

}  // namespace detail

// Reads the next value of the cursor into `out` by the rules of its type.
template <class C, class T>
bool read_value(C& c, T& out) {
  if (c.failed()) return false;
  return detail::read_next(c, out);
}

template <class C, class T>
bool detail::read_next(C& c, T& out) {
  if constexpr (requires { c.read_custom(out); }) {
    return c.read_custom(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c.kind() != Kind::string) return c.fail_invalid_type("a string");
    const std::string_view text = c.take_string();
    // Written in place, with no string made and moved in between (an output is nearly always
    // fresh). The size passed to the callback is not used: some library versions pass more.
    out.resize_and_overwrite(text.size(), [&](char* data, std::size_t) {
      std::char_traits<char>::copy(data, text.data(), text.size());
      return text.size();
    });
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.kind() != Kind::boolean) return c.fail_invalid_type("a boolean");
    out = c.take_bool();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer(c, out);
  } else if constexpr (IsOptional<T>::value) {
    if (c.kind() == Kind::null) {
      c.advance();
      out.reset();
      return true;
    }
    out.emplace();
    if (read_next(c, *out)) return true;
    out.reset();
    return false;
  } else if constexpr (IsVector<T>::value) {
    if (c.kind() != Kind::sequence) return c.fail_invalid_type("a sequence");
    out.clear();
    out.reserve(std::min<std::size_t>(
        c.enter_sequence(),
        std::max<std::size_t>(1, detail::reserve_budget / sizeof(*out.data()))));
    for (std::size_t i = 0; !c.at_sequence_end(); ++i) {
      c.push_index(i);
      const bool ok = read_next(c, out.emplace_back());
      c.pop_path();
      if (!ok) return false;
    }
    return c.leave_sequence();
  } else if constexpr (IsStringMap<T>::value) {
    if (c.kind() != Kind::map) return c.fail_invalid_type("a map");
    c.enter_map();
    out.clear();
    while (const auto key = c.next_key()) {
      if (!detail::read_member(c, *key, out[std::string(*key)])) return false;
    }
    return c.leave_map();
  } else if constexpr (Enumeration<T>) {
    return detail::read_enum(c, out);
  } else if constexpr (Tagged<T>) {
    if constexpr (VariantSchema<T>::tagging == Tagging::external) {
      return detail::read_external(c, out);
    } else {
      return detail::read_untagged(c, out);
    }
  } else if constexpr (Record<T>) {
    return detail::read_record(c, out);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type: add a Schema or a format codec");
  }
}

// ---- writing ----
// A sink takes one value at a time, containers opened and closed around their contents:
//   bool null();  bool boolean(bool);  bool integer(std::int64_t);
//   bool unsigned_integer(std::uint64_t);  bool string(std::string_view);
//   bool enumerator(std::string_view wire_name);
//   void begin_map();  bool key(std::string_view);  void end_map();
//   void begin_sequence();  void end_sequence();
//   static constexpr bool every_field;   writes omitted fields and absent optionals too
// and where a form of its own replaces the default:
//   void some_begin(); void some_end();  around a present optional's value (default: nothing)
//   void begin_record(std::string_view name); bool field(std::string_view key);
//   void end_record();                   (default: a map)
//   void begin_alternative(std::string_view tag, bool struct_variant);
//   void end_alternative(bool struct_variant);   (default: a map of one key when externally
//                                                 tagged, the payload alone when untagged)
//   bool write_custom(const T&);         per type: the format's own form of T
// A false return is the sink's failure (text that is not UTF-8, a number out of its range...).

template <class S, class T>
bool write_value(S& s, const T& value) {
  if constexpr (requires { s.write_custom(value); }) {
    return s.write_custom(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return s.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return s.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    return s.unsigned_integer(value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return s.null();
    if constexpr (requires { s.some_begin(); }) {
      s.some_begin();
      const bool ok = write_value(s, *value);
      s.some_end();
      return ok;
    } else {
      return write_value(s, *value);
    }
  } else if constexpr (IsVector<T>::value) {
    s.begin_sequence();
    for (const auto& item : value) {
      if (!write_value(s, item)) return false;
    }
    s.end_sequence();
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    s.begin_map();
    for (const auto& [key, item] : value) {
      if (!s.key(key) || !write_value(s, item)) return false;
    }
    s.end_map();
    return true;
  } else if constexpr (Enumeration<T>) {
    return s.enumerator(enum_name(value));
  } else if constexpr (Tagged<T>) {
    const auto& held = value.*(VariantSchema<T>::member);
    bool ok = true;
    visit_alternative<T>(held.index(), [&](const auto& alt, auto index) {
      constexpr bool is_struct = detail::is_struct_variant<std::remove_cvref_t<decltype(alt)>>;
      constexpr bool external = VariantSchema<T>::tagging == Tagging::external;
      if constexpr (requires { s.begin_alternative(alt.tag, is_struct); }) {
        s.begin_alternative(alt.tag, is_struct);
        ok = write_value(s, alt.payload(std::get<index>(held)));
        if (ok) s.end_alternative(is_struct);
      } else {
        if constexpr (external) {
          s.begin_map();
          ok = s.key(alt.tag);
        }
        ok = ok && write_value(s, alt.payload(std::get<index>(held)));
        if (external && ok) s.end_map();
      }
    });
    return ok;
  } else if constexpr (Record<T>) {
    constexpr bool own_form = requires { s.begin_record(Schema<T>::name); };
    if constexpr (own_form) {
      s.begin_record(Schema<T>::name);
    } else {
      s.begin_map();
    }
    bool ok = true;
    for_each_field<T>([&](const auto& field, auto) {
      const auto& member = value.*(field.member);
      if (!ok) return;
      if constexpr (!S::every_field) {
        if (field.omitted(member)) return;
        if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
          if (!member && !absent_as_null<T>()) return;
        }
      }
      if constexpr (own_form) {
        ok = s.field(field.key);
      } else {
        ok = s.key(field.key);
      }
      ok = ok && write_value(s, member);
    });
    if (!ok) return false;
    if constexpr (own_form) {
      s.end_record();
    } else {
      s.end_map();
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type: add a Schema or a format codec");
  }
}

// ---- the debug form ----
// Records print as `Name { key: value, ... }`, enumerations as their variant in UpperCamelCase,
// texts quoted and escaped, optionals as `None` / `Some(value)`, lists as `[a, b]`, maps as
// `{"k": v}`. A type with its own form specialises DebugForm.

template <class T>
struct DebugForm;

class DebugSink {
 public:
  static constexpr bool every_field = true;

  explicit DebugSink(std::string& out) : out_(out) {}

  template <class T>
  requires requires(std::string& out, const T& value) { DebugForm<T>::append(out, value); }
  bool write_custom(const T& value) {
    separate();
    DebugForm<T>::append(out_, value);
    return done();
  }

  bool null() { return text("None"); }
  bool boolean(bool v) { return text(v ? "true" : "false"); }
  bool integer(std::int64_t v) { return text(std::to_string(v)); }
  bool unsigned_integer(std::uint64_t v) { return text(std::to_string(v)); }
  bool string(std::string_view v) {
    separate();
    debug_text(out_, v);
    return done();
  }
  bool enumerator(std::string_view wire_name) { return text(debug_variant_name(wire_name)); }
  void some_begin() { open("Some("); }
  void some_end() { close(")"); }
  void begin_record(std::string_view name) {
    open(name);
    out_ += " {";
  }
  bool field(std::string_view key) {
    out_ += more_ ? ", " : " ";
    out_ += debug_field_name(key);
    out_ += ": ";
    more_ = false;
    return true;
  }
  void end_record() { close(more_ ? " }" : "}"); }
  void begin_map() { open("{"); }
  bool key(std::string_view key) {
    separate();
    debug_text(out_, key);
    out_ += ": ";
    more_ = false;
    return true;
  }
  void end_map() { close("}"); }
  void begin_sequence() { open("["); }
  void end_sequence() { close("]"); }
  void begin_alternative(std::string_view tag, bool struct_variant) {
    if (struct_variant) return;  // the record names itself
    open(tag);
    out_ += '(';
  }
  void end_alternative(bool struct_variant) {
    if (!struct_variant) close(")");
  }

 private:
  void separate() {
    if (more_) out_ += ", ";
  }
  bool done() {
    more_ = true;
    return true;
  }
  bool text(std::string_view t) {
    separate();
    out_ += t;
    return done();
  }
  void open(std::string_view t) {
    separate();
    out_ += t;
    more_ = false;
  }
  void close(std::string_view t) {
    out_ += t;
    more_ = true;
  }

  std::string& out_;
  bool more_ = false;  // a value was written in the open container: the next one is separated
};

template <class T>
void debug_append(std::string& out, const T& value) {
  DebugSink sink(out);
  write_value(sink, value);
}

template <class T>
std::string debug_string(const T& value) {
  std::string out;
  debug_append(out, value);
  return out;
}

}  // namespace kav::schema
