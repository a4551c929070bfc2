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

struct RecordReader::Tokens {
  json::TokenList list;
  std::optional<json::JsonError> error;
};

RecordReader::RecordReader() : tokens_(std::make_unique<Tokens>()) {}
RecordReader::~RecordReader() = default;
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;

void RecordReader::load(std::string_view line) {
  tokens_->error = json::tokenize(line, tokens_->list);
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

std::optional<ContextRecord> RecordReader::context() const {
  if (tokens_->error || !has_context_kind(tokens_->list)) return std::nullopt;
  json::Reader reader(tokens_->list);
  ContextRecord record;
  if (!json::read_into(reader, record)) return std::nullopt;
  return record;
}

std::optional<ContractRecordError> RecordReader::read_record(DigestRecord& out) const {
  using Error = ContractRecordError;
  if (tokens_->error) return Error{Error::Invalid{tokens_->error->to_string()}};
  auto read = json::guarded_read<bool>([&]() -> std::expected<bool, json::JsonError> {
    json::Reader reader(tokens_->list);
    if (!json::read_into(reader, out)) return std::unexpected(reader.take_error());
    return true;
  });
  if (!read) return Error{Error::Invalid{read.error().to_string()}};
  if (out.role == DigestRole::tool && !out.tool) return Error{Error::MissingTool{}};
  return std::nullopt;
}

std::expected<DigestRecord, ContractRecordError> RecordReader::record() const {
  DigestRecord record;
  if (auto error = read_record(record)) return std::unexpected(std::move(*error));
  return record;
}

std::expected<DigestRecord, ContractRecordError> parse_record_line(std::string_view line) {
  RecordReader reader;
  reader.load(line);
  return reader.record();
}

std::optional<ContextRecord> parse_context_line(std::string_view line) {
  RecordReader reader;
  reader.load(line);
  return reader.context();
}

}  // namespace kav::term
