#pragma once

// The manifest's TOML glue, for the code that reads or writes it as TOML values: its raw tables
// opened as the tables they hold, and the root read from and written as a table.

#include <toml++/toml.h>

#include <expected>
#include <optional>

#include "common/toml_schema.hpp"
#include "manifest/manifest.hpp"
#include "manifest/raw_table.hpp"

namespace kav::manifest {

// The table a raw table holds; an empty one for a table never written to.
const toml::table& toml_table(const RawTable& raw);
toml::table& toml_table(RawTable& raw);

// Writes the root as a table, leaving out what reads back as the same value.
std::expected<toml::table, TomlError> write_manifest(const Manifest& manifest);

// Reads the root from an in-memory value (one that write_manifest built and a profile changed).
// Does not validate.
std::expected<Manifest, TomlError> deserialize_manifest_from_value(const toml::node& value);

// Reads the root of a parsed document. Does not validate.
std::expected<Manifest, TomlError> deserialize_manifest(const toml::table& document);

}  // namespace kav::manifest

// A raw table reads, writes and overlays as the table it holds.
template <>
struct kav::toml_schema::TomlCodec<kav::manifest::RawTable> {
  static bool read(Reader& r, const toml::node& node, manifest::RawTable& out) {
    return TomlCodec<toml::table>::read(r, node, manifest::toml_table(out));
  }
  static toml::table write(const manifest::RawTable& value) { return manifest::toml_table(value); }
  static void merge(manifest::RawTable& value, const toml::table& overlay) {
    TomlCodec<toml::table>::merge(manifest::toml_table(value), overlay);
  }
};
