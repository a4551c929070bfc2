// Manifests: a document that reads (and validates) is written, and what was written reads back
// equal, as an in-memory value and as text parsed again; validation gives the same answer.

#include "manifest/manifest.hpp"

#include <sstream>

#include "common/toml_schema.hpp"
#include "fuzz_check.hpp"
#include "manifest/manifest_toml.hpp"

using namespace kav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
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
