#include "term/digest.hpp"

#include <array>
#include <utility>

namespace kav::term {

DigestEntry digest_entry_agent(std::string text) {
  return DigestEntry{DigestEntry::Agent{std::move(text)}};
}

DigestEntry digest_entry_tool_sprint(std::vector<ToolUse> tools) {
  return DigestEntry{DigestEntry::ToolSprint{std::move(tools)}};
}

namespace {

// Indexed like the alternatives of DigestEntry::value.
constexpr std::array<std::string_view, 4> kind_names = {"Agent", "ToolSprint", "Boundary",
                                                        "Context"};

std::optional<std::size_t> kind_index(std::string_view name) {
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (kind_names[i] == name) return i;
  }
  return std::nullopt;
}

std::string expected_kinds() {
  return schema::expected_one_of(
      std::vector<std::string_view>(kind_names.begin(), kind_names.end()));
}

// Struct-variant payloads are objects only; the record reader alone would also take an array.
template <class Payload>
bool read_struct_payload(json::Reader& r, DigestEntry& out) {
  if (r.peek().type != json::TokenType::begin_object) return r.fail_invalid_type("struct variant");
  Payload payload;
  if (!json::read_into(r, payload)) return false;
  out.value = std::move(payload);
  return true;
}

}  // namespace

}  // namespace kav::term

namespace kav::json {

using term::DigestEntry;

bool JsonCodec<DigestEntry>::read(Reader& r, DigestEntry& out) {
  const auto not_single_key = [&r] {
    return r.fail(schema::invalid_value("map", "map with a single key"));
  };
  if (r.peek().type == TokenType::string) {
    // A bare kind name: every kind carries a payload, so a known name fails too.
    const std::string name(r.next().text);
    const auto kind = term::kind_index(name);
    if (!kind) return r.fail(schema::unknown_variant(name, term::expected_kinds()));
    return r.fail(
        schema::invalid_type("unit variant", *kind < 2 ? "newtype variant" : "struct variant"));
  }
  if (r.peek().type != TokenType::begin_object) return r.fail_invalid_type("string or map");
  r.next();
  if (r.peek().type != TokenType::key) {
    r.next();
    return not_single_key();
  }
  // The key count is checked before the kind name, as an in-memory object is judged whole.
  const std::size_t first_key = r.position();
  r.next();
  r.skip_value();
  if (r.peek().type != TokenType::end_object) {
    while (r.peek().type == TokenType::key) {
      r.next();
      r.skip_value();
    }
    r.next();
    return not_single_key();
  }
  r.rewind(first_key);

  const std::string name(r.next().text);
  const auto kind = term::kind_index(name);
  if (!kind) return r.fail(schema::unknown_variant(name, term::expected_kinds()));
  bool ok = false;
  switch (*kind) {
    case 0: {
      std::string text;
      ok = read_into(r, text);
      if (ok) out = term::digest_entry_agent(std::move(text));
      break;
    }
    case 1: {
      std::vector<term::ToolUse> tools;
      ok = read_into(r, tools);
      if (ok) out = term::digest_entry_tool_sprint(std::move(tools));
      break;
    }
    case 2:
      ok = term::read_struct_payload<DigestEntry::Boundary>(r, out);
      break;
    default:
      ok = term::read_struct_payload<DigestEntry::Context>(r, out);
      break;
  }
  if (!ok) return false;
  r.next();  // end of the entry object
  return true;
}

Value JsonCodec<DigestEntry>::write(const DigestEntry& entry) {
  Value payload = std::visit(
      [](const auto& p) -> Value {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, DigestEntry::Agent>) {
          return Value(p.text);
        } else if constexpr (std::is_same_v<P, DigestEntry::ToolSprint>) {
          return json::write(p.tools);
        } else {
          return json::write(p);
        }
      },
      entry.value);
  Value out = Value::object();
  out[std::string(term::kind_names[entry.value.index()])] = std::move(payload);
  return out;
}

bool JsonCodec<DigestEntry>::write_text(std::string& out, const DigestEntry& entry) {
  out += "{\"";
  out += term::kind_names[entry.value.index()];
  out += "\":";
  const bool ok = std::visit(
      [&out](const auto& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, DigestEntry::Agent>) {
          return append_string(out, p.text);
        } else if constexpr (std::is_same_v<P, DigestEntry::ToolSprint>) {
          return append_text(out, p.tools);
        } else {
          return append_text(out, p);
        }
      },
      entry.value);
  out += '}';
  return ok;
}

}  // namespace kav::json

namespace kav::schema {

void DebugForm<term::DigestEntry>::append(std::string& out, const term::DigestEntry& entry) {
  std::visit(
      [&out](const auto& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_same_v<P, term::DigestEntry::Agent>) {
          out += "Agent(";
          debug_text(out, p.text);
          out += ')';
        } else if constexpr (std::is_same_v<P, term::DigestEntry::ToolSprint>) {
          out += "ToolSprint(";
          debug_append(out, p.tools);
          out += ')';
        } else {
          debug_append(out, p);
        }
      },
      entry.value);
}

}  // namespace kav::schema
