#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/schema.hpp"

namespace kav::term {

// Who or what a transcript record line records.
enum class DigestRole { input, agent, tool };

// The `tool` object of a record line.
struct ToolRef {
  std::string name;
  std::string arg;

  bool operator==(const ToolRef&) const = default;
};

// One record line of a transcript. `text` serves the input and agent roles, `tool` the tool role;
// the other field is carried but never read.
struct DigestRecord {
  DigestRole role = DigestRole::input;
  std::string text;
  std::optional<ToolRef> tool;
  std::optional<std::string> ts;

  bool operator==(const DigestRecord&) const = default;
};

// One context line: a line whose object has the key `context_kind`.
struct ContextRecord {
  std::string context_kind;
  std::string body;
  std::optional<std::string> ts;

  bool operator==(const ContextRecord&) const = default;
};

// Why a record line was refused.
struct ContractRecordError {
  // The line is not a readable record; `message` is the JSON reader's, with its position.
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  // A tool record without its `tool` object.
  struct MissingTool {
    bool operator==(const MissingTool&) const = default;
  };

  std::variant<Invalid, MissingTool> value;

  // The reason printed in the daemon's skip diagnostic.
  std::string to_string() const;

  bool operator==(const ContractRecordError&) const = default;
};

// One line of text (untrimmed) into a record; a tool record without a tool is refused.
std::expected<DigestRecord, ContractRecordError> parse_record_line(std::string_view line);

// A context line, or nothing when the line is not a JSON object with the key `context_kind` or
// does not read as a context record.
std::optional<ContextRecord> parse_context_line(std::string_view line);

// Reads lines as parse_context_line and parse_record_line do, tokenizing each line at most once
// for both (and not at all for a plain record), and keeping its buffers from line to line: a steady
// stream of lines allocates only for the records it gives. For readers of many lines; one reader
// serves one thread at a time.
class RecordReader {
 public:
  RecordReader();
  ~RecordReader();
  RecordReader(RecordReader&&) noexcept;
  RecordReader& operator=(RecordReader&&) noexcept;

  // Takes the next line, which must outlive the reads of it.
  void load(std::string_view line);
  // The same for a line already found to be valid UTF-8 (one of a file checked whole).
  void load_valid_utf8(std::string_view line);
  // The loaded line as parse_context_line reads it.
  std::optional<ContextRecord> context() const;
  // The loaded line as parse_record_line reads it.
  std::expected<DigestRecord, ContractRecordError> record() const;
  // The same, read into `out` (which holds what was read so far when an error is returned).
  std::optional<ContractRecordError> read_record(DigestRecord& out) const;
  // The loaded line read into `out` straight from its text when it is a plain record: valid UTF-8
  // (loaded by load_valid_utf8), a JSON object with no `context_kind` and no key repeated, and no
  // tool record without its tool (see json_plain.hpp). Nearly every line a host writes is one. True
  // then: read_record gives the same record, and context() gives none. False for any other line,
  // which context() and read_record() then read; `out` may hold part of it.
  bool read_plain_record(DigestRecord& out) const;

 private:
  struct Tokens;
  std::unique_ptr<Tokens> tokens_;
};

}  // namespace kav::term

// Transcript lines are read from their text: a record may also be an array of its fields in
// order, of which only the first is required.
template <>
struct kav::schema::EnumSchema<kav::term::DigestRole> {
  using E = kav::term::DigestRole;
  static constexpr std::string_view name = "DigestRole";
  static constexpr std::array variants{Variant<E>{"input", E::input}, Variant<E>{"agent", E::agent},
                                       Variant<E>{"tool", E::tool}};
};

template <>
struct kav::schema::Schema<kav::term::ToolRef> {
  using T = kav::term::ToolRef;
  static constexpr std::string_view name = "ToolRef";
  static constexpr auto fields = std::tuple{required("name", &T::name), defaulted("arg", &T::arg)};
};

template <>
struct kav::schema::Schema<kav::term::DigestRecord> {
  using T = kav::term::DigestRecord;
  static constexpr std::string_view name = "DigestRecord";
  static constexpr auto fields = std::tuple{required("role", &T::role), defaulted("text", &T::text),
                                            optional("tool", &T::tool), optional("ts", &T::ts)};
};

template <>
struct kav::schema::Schema<kav::term::ContextRecord> {
  using T = kav::term::ContextRecord;
  static constexpr std::string_view name = "ContextRecord";
  static constexpr auto fields = std::tuple{required("context_kind", &T::context_kind),
                                            defaulted("body", &T::body), optional("ts", &T::ts)};
};
