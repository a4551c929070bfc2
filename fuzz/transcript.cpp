// Transcript lines into records and context records, and the projection over them: the window
// shortcut gives what folding every item and then cutting the window gives.
//
// Input: three option bytes (window, argument truncation, sprint collapse), then lines. A line
// that starts with byte 0x01 stands for the boundary of a later run, its rest the kind.

#include <vector>

#include "common/json_schema.hpp"
#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "term/projection.hpp"
#include "term/records.hpp"

using namespace kav;

namespace {

template <class T, class Parse>
void check_written_reads_back(const T& record, Parse parse, std::string_view property) {
  auto text = json::write_text(record);
  fuzz::check(text.has_value(), property, "the record cannot be written");
  auto back = parse(*text);
  fuzz::check(back.has_value(), property, *text);
  fuzz::check_equal(T(*back), record, property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  term::ProjectionOptions options;
  options.window_turns = data[0] % 8 == 7 ? term::ProjectionOptions::no_window : data[0] % 8;
  options.arg_truncation = data[1] % 48;
  options.sprint_collapse = (data[2] & 1) != 0;

  std::vector<term::TranscriptItem> items;
  for (std::string_view line : fuzz::split(fuzz::as_text(data + 3, size - 3), '\n')) {
    if (line.starts_with('\x01')) {
      line.remove_prefix(1);
      if (!is_valid_utf8(line)) continue;  // boundary kinds come from the system, never raw bytes
      items.push_back(term::TranscriptItem{term::TranscriptItem::Boundary{std::string(line), {}}});
      continue;
    }
    // A line read straight from its text reads the same through the tokens, and is no context.
    if (is_valid_utf8(line)) {
      term::RecordReader reader;
      reader.load_valid_utf8(line);
      term::DigestRecord plain;
      if (reader.read_plain_record(plain)) {
        const auto tokens_read = term::parse_record_line(line);
        fuzz::check(tokens_read.has_value(), "a plain record reads through the tokens", line);
        fuzz::check_equal(*tokens_read, plain, "a plain record reads through the tokens");
        fuzz::check(!term::parse_context_line(line), "a plain record is no context", line);
      }
    }
    if (auto context = term::parse_context_line(line)) {
      check_written_reads_back(*context, term::parse_context_line,
                               "a context record reads back as written");
      items.push_back(term::TranscriptItem::from_context(std::move(*context)));
      continue;
    }
    if (auto record = term::parse_record_line(line)) {
      check_written_reads_back(*record, term::parse_record_line, "a record reads back as written");
      items.push_back(term::TranscriptItem{std::move(*record)});
    }
  }

  const term::Digest digest = term::project(items, options);
  term::ProjectionOptions everything = options;
  everything.window_turns = term::ProjectionOptions::no_window;
  const term::Digest folded = term::project(items, everything);
  fuzz::check_equal(digest, term::Digest{term::apply_window(folded.turns, options.window_turns)},
                    "the window shortcut equals folding everything and cutting the window");
  for (const auto& turn : digest.turns) {
    fuzz::check(!term::is_bare_boundary_turn(turn) || &turn != &digest.turns.front(),
                "a digest does not start with a bare boundary turn");
  }

  auto text = json::write_text(digest);
  fuzz::check(text.has_value(), "a digest of valid lines can be written");
  auto back = json::read_text<term::Digest>(*text);
  fuzz::check(back.has_value(), "a written digest reads back", *text);
  fuzz::check_equal(*back, digest, "a written digest reads back equal");
  return 0;
}
