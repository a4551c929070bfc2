/*
 * Turns the reader's token stream into a generic JSON value, recursing once per array or object
 * and counting depth from 0 at the top call. Scalars come straight from their token; containers
 * are read up to their closing token, and objects keep their keys in first-seen order.
 */
#include "common/json_value.hpp"

#include <unordered_map>

namespace kav::json {

namespace {

bool read_any(Reader& r, Value& out, std::size_t depth) {
  const Token& t = r.peek();
  switch (t.type) {
    case TokenType::null:
      // A null token at the end of input fails rather than reading as null.
      if (r.at_end()) return r.fail("unexpected end of input");
      r.next();
      out = nullptr;
      return true;
    case TokenType::boolean:
      out = r.next().boolean;
      return true;
    case TokenType::integer:
      out = r.next().integer;
      return true;
    case TokenType::unsigned_integer:
      out = r.next().unsigned_integer;
      return true;
    case TokenType::floating:
      out = r.next().floating;
      return true;
    case TokenType::string:
      out = std::string(r.next().text);
      return true;
    case TokenType::begin_object:
    case TokenType::begin_array:
      break;
    default:
      r.next();
      return r.fail("unexpected token");
  }
  // Scalars never count toward the limit. With max_depth 2, an array inside an array reads, but a
  // third nested container, met at depth 2, fails.
  if (depth >= max_depth) {
    r.next();
    return r.fail("recursion limit exceeded");
  }
  if (r.next().type == TokenType::begin_array) {
    out = Value::array();
    while (r.peek().type != TokenType::end_array) {
      if (r.at_end()) return r.fail("unexpected end of input");
      Value item;
      if (!read_any(r, item, depth + 1)) return false;
      out.push_back(std::move(item));
    }
    r.next();
    return true;
  }
  out = Value::object();
  // The object's own key lookup is a linear scan; a side index keeps a wide object linear in
  // its size. A repeated key keeps its first place and takes the last value.
  auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
  std::unordered_map<std::string, std::size_t> index;
  while (r.peek().type == TokenType::key) {
    std::string key(r.next().text);
    Value item;
    if (!read_any(r, item, depth + 1)) return false;
    // For keys a, b, a, the members end as a holding the third value, then b holding the second.
    auto [at, fresh] = index.try_emplace(key, members.size());
    if (fresh) {
      members.emplace_back(std::move(key), std::move(item));
    } else {
      members[at->second].second = std::move(item);
    }
  }
  // Anything but the closing brace after the last key fails here.
  if (r.peek().type != TokenType::end_object) return r.fail("unexpected end of input");
  r.next();
  return true;
}

}  // namespace

bool JsonCodec<Value>::read(Reader& r, Value& out) { return read_any(r, out, 0); }

}  // namespace kav::json

namespace kav::schema {

void DebugForm<json::Value>::append(std::string& out, const json::Value& value) {
  // The output is compact, non-ASCII text is kept as it is, and invalid UTF-8 is replaced instead
  // of throwing.
  out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kav::schema
