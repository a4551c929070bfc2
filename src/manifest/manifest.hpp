#pragma once

// An adapter's manifest.toml: the root table, parsing, validation and writing back.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/schema.hpp"
#include "common/toml_error.hpp"
#include "manifest/raw_table.hpp"
#include "manifest/session.hpp"
#include "manifest/shell.hpp"
#include "manifest/tables.hpp"

namespace kav::manifest {

using toml_schema::TomlError;

struct Manifest {
  Adapter adapter{};
  std::map<std::string, Hook> hooks{};
  Session session{};
  std::map<std::string, EnvVar> env{};
  std::optional<History> history{};
  std::optional<DigestConfig> digest{};
  std::optional<Inject> inject{};
  std::optional<IdleTranslationBinary> message_idle_translation_binary{};
  std::optional<Identity> identity{};
  std::optional<Update> update{};
  std::optional<Shell> shell{};
  // Profile name to overlay, kept as read; the registry interprets them.
  RawTable profiles{};
  RawTable strings{};
  std::vector<Hint> hints{};
  bool operator==(const Manifest&) const = default;
};

// The error of reading and checking a manifest.
struct ManifestError {
  struct Parse {
    TomlError error{};
    bool operator==(const Parse&) const = default;
  };
  struct Validation {
    std::string message{};
    bool operator==(const Validation&) const = default;
  };
  struct UnknownProfile {
    std::string name{};
    bool operator==(const UnknownProfile&) const = default;
  };

  std::variant<Parse, Validation, UnknownProfile> value;

  // `Parse(TomlError { ... })`, `Validation("...")` or `UnknownProfile("...")`.
  std::string to_string() const;
  bool operator==(const ManifestError&) const = default;
};

ManifestError convert_parse_error(TomlError error);
ManifestError wrap_validation_error(std::string message);

// Reads the whole text of a manifest file and validates it.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);
// The same, read into `out` (as default-constructed) where it stands; on failure `out` is partly
// read.
std::expected<void, ManifestError> parse_manifest(std::string_view text, Manifest& out);

// Runs the checks in their fixed order; the first failing one is the error.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest);

bool history_has_locate_template(const std::optional<History>& history);

}  // namespace kav::manifest

namespace kav::schema {

template <>
struct Schema<manifest::Manifest> {
  using T = manifest::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      required("adapter", &T::adapter),
      defaulted("hooks", &T::hooks).omit_if_empty(),
      defaulted("session", &T::session).omit_if(&manifest::session_is_empty),
      defaulted("env", &T::env).omit_if_empty(),
      optional("history", &T::history),
      optional("digest", &T::digest),
      optional("inject", &T::inject),
      optional("message-idle-translation-binary", &T::message_idle_translation_binary),
      optional("identity", &T::identity),
      optional("update", &T::update),
      optional("shell", &T::shell),
      defaulted("profiles", &T::profiles).omit_if_empty(),
      defaulted("strings", &T::strings).omit_if_empty(),
      defaulted("hints", &T::hints).omit_if_empty(),
  };
};

template <>
struct DebugForm<manifest::ManifestError> {
  static void append(std::string& out, const manifest::ManifestError& error) {
    out += error.to_string();
  }
};

}  // namespace kav::schema
