#pragma once

// Any JSON value, read and written as it is: for payloads whose record the reader does not know
// yet, and for tests and tools that look at raw JSON. Nesting is capped at the tokenizer's
// `max_depth` on both paths, so that a hostile text cannot exhaust the stack of whoever walks
// the value later.

#include <string>

#include "common/json_schema.hpp"
#include "common/schema.hpp"

template <>
struct kav::json::JsonCodec<kav::json::Value> {
  static bool read(Reader& r, Value& out);
  static Value write(const Value& value) { return value; }
};

template <>
struct kav::schema::DebugForm<kav::json::Value> {
  static void append(std::string& out, const kav::json::Value& value);
};
