// The JSON tokenizer against nlohmann's parser: the same texts accepted, the same value read, and
// what is written reads back equal.

#include <cmath>
#include <optional>

#include "common/json_schema.hpp"
#include "common/json_value.hpp"
#include "fuzz_check.hpp"

using namespace kav;

namespace {

// Whether the value holds an infinite float: what a number literal beyond the range of a double
// becomes in the library.
bool has_infinite_float(const json::Value& v) {
  if (v.is_number_float()) return std::isinf(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (has_infinite_float(item)) return true;
    }
  }
  return false;
}

// The known, deliberate differences from the library: a text it takes that we refuse.
bool known_refusal(std::string_view text, const json::JsonError& error, const json::Value& theirs) {
  // The library takes a NUL byte outside a string for the end of the text; we refuse it.
  if (text.find('\0') != std::string_view::npos) return true;
  // Nesting is capped so that no reader recursion can run away; the library has no cap.
  if (error.message == "recursion limit exceeded") return true;
  // A literal beyond the range of a double: the library makes it infinite, which no JSON text can
  // stand for; we refuse it. Underflow reads as zero on both sides.
  if (error.message == "number out of range") return has_infinite_float(theirs);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::optional<json::Value> theirs;
  try {
    theirs = json::Value::parse(text);
  } catch (const nlohmann::json::exception&) {
  }

  json::TokenList tokens;
  if (auto error = json::tokenize(text, tokens)) {
    if (theirs && !known_refusal(text, *error, *theirs)) {
      fuzz::broken("a text the library accepts is refused", error->to_string());
    }
    return 0;
  }
  fuzz::check(theirs.has_value(), "a text the library refuses is accepted");

  json::Reader reader(tokens);
  json::Value ours;
  if (!json::read_into(reader, ours)) {
    fuzz::broken("tokens that were accepted do not read as a value", reader.take_error().message);
  }
  fuzz::check(reader.at_end(), "the value does not take every token");
  fuzz::check_equal(ours, *theirs, "the value read equals the library's");

  // Written back, the value reads as itself, from text and from memory.
  auto written = json::write_text(ours);
  fuzz::check(written.has_value(), "a value read from text can be written");
  auto again = json::read_text<json::Value>(*written);
  fuzz::check(again.has_value(), "written text reads back");
  fuzz::check_equal(*again, ours, "written text reads back equal");
  auto from_memory = json::read_value<json::Value>(ours);
  fuzz::check(from_memory.has_value(), "a value reads from memory");
  fuzz::check_equal(*from_memory, ours, "a value reads back equal from memory");
  return 0;
}
