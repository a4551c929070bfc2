// The digest's readers and writers: a digest read from text is written back the same by the text
// writer and the value writer, and reads back equal from text and from memory.

#include "term/digest.hpp"

#include "common/json_schema.hpp"
#include "common/json_value.hpp"
#include "fuzz_check.hpp"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto digest = json::read_text<term::Digest>(fuzz::as_text(data, size));
  if (!digest) return 0;

  auto text = json::write_text(*digest);
  fuzz::check(text.has_value(), "a digest read from text can be written");
  auto value_text = json::dump_compact(json::write(*digest));
  fuzz::check(value_text.has_value(), "a digest read from text can be written as a value");
  fuzz::check_equal(*text, *value_text, "the text writer and the value writer agree");

  auto from_text = json::read_text<term::Digest>(*text);
  fuzz::check(from_text.has_value(), "a written digest reads back", *text);
  fuzz::check_equal(*from_text, *digest, "a written digest reads back equal");
  auto from_value = json::read_value<term::Digest>(json::write(*digest));
  fuzz::check(from_value.has_value(), "a written digest reads back from memory", *text);
  fuzz::check_equal(*from_value, *digest, "a written digest reads back equal from memory");
  return 0;
}
