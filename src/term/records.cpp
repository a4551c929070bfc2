#include "term/records.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/json_plain.hpp"
#include "common/json_schema.hpp"

namespace kav::term {

std::string ContractRecordError::to_string() const {
  if (const auto* invalid = std::get_if<Invalid>(&value)) {
    return "not a valid contract record: " + invalid->message;
  }
  return "role \"tool\" without a `tool` object";
}

namespace {

// The key that makes a line a context line.
constexpr std::string_view context_key = "context_kind";

// Whether the tokens hold an object with the key `context_kind` at its top level. The tokens are
// those of a whole JSON text, so every key has its value after it and the object its end.
bool has_context_kind(const json::TokenList& list) {
  if (list.size() == 0 || list.tokens[0].type != json::TokenType::begin_object) return false;
  // A key written without escapes has the length of its text. Most lines have no key of this
  // one's length at any depth, which a look at each token tells, without a walk over values.
  const auto could_be = [&](const json::PackedToken& t) {
    return t.type == json::TokenType::key && (t.decoded || t.size == context_key.size());
  };
  if (std::none_of(list.tokens.begin() + 1, list.tokens.end(), could_be)) return false;
  std::size_t hint = 0;
  for (std::size_t i = 1; list.tokens[i].type == json::TokenType::key;
       i = json::value_end(list, i + 1)) {
    if (list.text_at(i, hint) == context_key) return true;
  }
  return false;
}

// One line's tokens, read either way, made when first needed: a plain record needs none.
struct LineTokens {
  json::TokenList list;
  std::optional<json::JsonError> error;
  std::string_view line;
  bool valid_utf8 = false;
  bool tokenized = false;
  std::string scratch;  // the plain reader's room for decoded texts

  void load(std::string_view text) {
    line = text;
    valid_utf8 = false;
    tokenized = false;
  }
  void load_valid_utf8(std::string_view text) {
    line = text;
    valid_utf8 = true;
    tokenized = false;
  }

  void tokenize() {
    if (tokenized) return;
    error = valid_utf8 ? json::tokenize_valid_utf8(line, list) : json::tokenize(line, list);
    tokenized = true;
  }

  std::optional<ContextRecord> context() {
    tokenize();
    if (error || !has_context_kind(list)) return std::nullopt;
    json::Reader reader(list);
    ContextRecord record;
    if (!json::read_into(reader, record)) return std::nullopt;
    return record;
  }

  std::optional<ContractRecordError> read_record(DigestRecord& out) {
    using Error = ContractRecordError;
    tokenize();
    if (error) return Error{Error::Invalid{error->to_string()}};
    auto read = json::guarded_read<bool>([&]() -> std::expected<bool, json::JsonError> {
      json::Reader reader(list);
      if (!json::read_into(reader, out)) return std::unexpected(reader.take_error());
      return true;
    });
    if (!read) return Error{Error::Invalid{read.error().to_string()}};
    if (out.role == DigestRole::tool && !out.tool) return Error{Error::MissingTool{}};
    return std::nullopt;
  }

  bool read_plain_record(DigestRecord& out) {
    if (!valid_utf8) return false;
    try {
      // `context_kind` makes it a context line: left to the tokens.
      return json::read_plain(line, out, scratch, context_key) &&
             (out.role != DigestRole::tool || out.tool);
    } catch (const std::bad_alloc&) {
      return false;  // read_record meets it too, and says so
    } catch (const std::length_error&) {
      return false;
    }
  }

  std::expected<DigestRecord, ContractRecordError> record() {
    DigestRecord record;
    if (auto failure = read_record(record)) return std::unexpected(std::move(*failure));
    return record;
  }
};

}  // namespace

struct RecordReader::Tokens : LineTokens {};

RecordReader::RecordReader() : tokens_(std::make_unique<Tokens>()) {}
RecordReader::~RecordReader() = default;
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;

void RecordReader::load(std::string_view line) { tokens_->load(line); }
void RecordReader::load_valid_utf8(std::string_view line) { tokens_->load_valid_utf8(line); }

std::optional<ContextRecord> RecordReader::context() const { return tokens_->context(); }

std::optional<ContractRecordError> RecordReader::read_record(DigestRecord& out) const {
  return tokens_->read_record(out);
}

bool RecordReader::read_plain_record(DigestRecord& out) const {
  return tokens_->read_plain_record(out);
}

std::expected<DigestRecord, ContractRecordError> RecordReader::record() const {
  return tokens_->record();
}

// One-off lines need no reader kept on the heap.
std::expected<DigestRecord, ContractRecordError> parse_record_line(std::string_view line) {
  LineTokens tokens;
  tokens.load(line);
  return tokens.record();
}

std::optional<ContextRecord> parse_context_line(std::string_view line) {
  LineTokens tokens;
  tokens.load(line);
  return tokens.context();
}

}  // namespace kav::term
