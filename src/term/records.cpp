#include "term/records.hpp"

#include <vector>

#include "common/json_schema.hpp"

namespace kav::term {

std::string ContractRecordError::to_string() const {
  if (const auto* invalid = std::get_if<Invalid>(&value)) {
    return "not a valid contract record: " + invalid->message;
  }
  return "role \"tool\" without a `tool` object";
}

std::expected<DigestRecord, ContractRecordError> parse_record_line(std::string_view line) {
  auto record = json::read_text<DigestRecord>(line);
  if (!record) {
    return std::unexpected(
        ContractRecordError{ContractRecordError::Invalid{record.error().to_string()}});
  }
  if (record->role == DigestRole::tool && !record->tool) {
    return std::unexpected(ContractRecordError{ContractRecordError::MissingTool{}});
  }
  return std::move(*record);
}

namespace {

// Whether the tokens hold an object with the key `context_kind` at its top level.
bool has_context_kind(const json::TokenList& list) {
  const auto& tokens = list.tokens;
  const std::size_t count = tokens.size();
  if (count == 0 || tokens[0].type != json::TokenType::begin_object) return false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    switch (tokens[i].type) {
      case json::TokenType::begin_object:
      case json::TokenType::begin_array:
        ++depth;
        break;
      case json::TokenType::end_object:
      case json::TokenType::end_array:
        --depth;
        break;
      case json::TokenType::key:
        if (depth == 1 && list.at(i).text == "context_kind") return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::optional<ContextRecord> parse_context_line(std::string_view line) {
  // One tokenisation serves both the key test and the read.
  json::TokenList tokens;
  if (json::tokenize(line, tokens)) return std::nullopt;
  if (!has_context_kind(tokens)) return std::nullopt;
  json::Reader reader(tokens);
  ContextRecord record;
  if (!json::read_into(reader, record)) return std::nullopt;
  return record;
}

}  // namespace kav::term
