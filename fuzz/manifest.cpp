// Manifests: a document that reads (and validates) is written, and what was written reads back
// equal, as an in-memory value and as text parsed again; validation gives the same answer.

#include "manifest/manifest.hpp"

#include <sstream>

#include "common/toml_schema.hpp"
#include "common/unicode.hpp"
#include "fuzz_check.hpp"

using namespace kav;

namespace {

// toml++ 3.3.0 asks whether a character is white space through a table whose gaps end in
// __builtin_unreachable: U+00A1-U+0499, U+2C5E-U+3057 and U+FAE6-U+FEFE (less U+3000) reach it
// wherever the parser looks for white space, which is undefined behaviour in the library.
// Such texts are left out until the library is mended. (The parser decodes as it goes, so the
// part before any bad byte counts too.)
bool reaches_library_gap(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if ((c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
        (c >= 0xFAE6 && c <= 0xFEFE)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (reaches_library_gap(text)) return 0;
  auto document = toml_schema::parse(text, "manifest.toml");
  if (!document) return 0;
  auto manifest = manifest::deserialize_manifest(*document);
  if (!manifest) return 0;
  const bool valid = manifest::validate_manifest(*manifest).has_value();
  fuzz::check(manifest::parse_manifest(text).has_value() == valid,
              "parse_manifest accepts exactly what reads and validates");

  auto written = manifest::write_manifest(*manifest);
  if (!written) return 0;  // a value TOML cannot hold (an unsigned integer past 2^63)

  auto from_value = manifest::deserialize_manifest_from_value(*written);
  fuzz::check(from_value.has_value(), "a written manifest reads back from memory");
  fuzz::check_equal(*from_value, *manifest, "a written manifest reads back equal from memory");

  std::ostringstream out;
  out << toml::toml_formatter(*written);
  const std::string written_text = out.str();
  auto reparsed = toml_schema::parse(written_text, "manifest.toml");
  fuzz::check(reparsed.has_value(), "a written manifest parses again", written_text);
  auto from_document = manifest::deserialize_manifest(*reparsed);
  fuzz::check(from_document.has_value(), "a written manifest reads back from text", written_text);
  fuzz::check_equal(*from_document, *manifest, "a written manifest reads back equal from text");
  fuzz::check(manifest::validate_manifest(*from_document).has_value() == valid,
              "a written manifest validates as the original");
  return 0;
}
