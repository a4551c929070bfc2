/*
 * Turns manifest text into a checked Manifest, and wraps any failure in a ManifestError.
 * parse_manifest first parses the text as TOML, then reads the root table into the Manifest, then
 * runs validate_manifest. A caller therefore gets a syntax or read error (both as
 * ManifestError::Parse) or the first broken cross-field rule (as Validation). The deserialize and
 * write functions expose the read and write steps alone, without validation, for callers that
 * already hold TOML values. The rules live in first_failed_check, which returns at the first one
 * broken, so a manifest that breaks several rules reports only the earliest in the order written.
 */
#include "manifest/manifest.hpp"

#include "common/unicode.hpp"
#include "manifest/manifest_toml.hpp"

namespace kav::manifest {

ManifestError convert_parse_error(TomlError error) {
  return ManifestError{ManifestError::Parse{std::move(error)}};
}

ManifestError wrap_validation_error(std::string message) {
  return ManifestError{ManifestError::Validation{std::move(message)}};
}

// Each branch writes the alternative's name and an opening parenthesis, and the single `+= ')'` at
// the end closes all three. UnknownProfile is the fallback branch because the variant has exactly
// three alternatives.
std::string ManifestError::to_string() const {
  std::string out;
  if (const auto* parse = std::get_if<ManifestError::Parse>(&value)) {
    out = "Parse(" + schema::debug_string(parse->error);
  } else if (const auto* validation = std::get_if<ManifestError::Validation>(&value)) {
    out = "Validation(";
    schema::debug_text(out, validation->message);
  } else {
    out = "UnknownProfile(";
    schema::debug_text(out, std::get<ManifestError::UnknownProfile>(value).name);
  }
  out += ')';
  return out;
}

std::expected<Manifest, TomlError> deserialize_manifest(const toml::table& document) {
  return toml_schema::read_document<Manifest>(document);
}

std::expected<Manifest, TomlError> deserialize_manifest_from_value(const toml::node& value) {
  return toml_schema::read_value<Manifest>(value);
}

std::expected<toml::table, TomlError> write_manifest(const Manifest& manifest) {
  return toml_schema::write_table(manifest);
}

// Reads into a local Manifest through the two-argument overload and returns it only on success. On
// failure the partly read value is discarded and only the error is kept.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  Manifest manifest;
  if (auto parsed = parse_manifest(text, manifest); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  return manifest;
}

std::expected<void, ManifestError> parse_manifest(std::string_view text, Manifest& out) {
  // The source name is fixed as "manifest.toml" wherever the text came from.
  auto document = toml_schema::parse(text, "manifest.toml");
  if (!document) return std::unexpected(convert_parse_error(std::move(document.error())));
  // The document is dropped after the read: its raw tables are moved into the manifest.
  auto read = toml_schema::read_document(std::move(*document), out);
  // Read failures come back as ManifestError::Parse, just like syntax failures, so the variant
  // alone does not tell the two apart.
  if (!read) return std::unexpected(convert_parse_error(std::move(read.error())));
  // The checks run only after a successful read; a failed read never reaches them.
  return validate_manifest(out);
}

// True only when history is present and its locate_template is set; an empty string still counts
// as set.
bool history_has_locate_template(const std::optional<History>& history) {
  return history && history->locate_template;
}

namespace {

// Empty once White_Space is trimmed from both ends. Text that is not UTF-8 (only possible in a
// manifest built in memory) is not blank.
bool is_blank(std::string_view text) { return is_valid_utf8(text) && trim(text).empty(); }

// Returns the message of the first broken rule, or nullopt when every rule holds. The checks run
// in this order: adapter, shell, history, digest, translation binary, env, update. Moving a check
// changes which message a manifest with several problems reports.
std::optional<std::string> first_failed_check(const Manifest& m) {
  const Adapter& adapter = m.adapter;
  if (is_blank(adapter.name)) return "adapter.name must not be empty";
  if (is_blank(adapter.version)) {
    return "adapter '" + adapter.name + "': version must not be empty";
  }
  // The adapter kind and the presence of [shell] must agree both ways: a shell adapter needs the
  // section, and a harness adapter must not have it.
  if (adapter.kind == AdapterKind::shell && !m.shell) {
    return "shell adapter '" + adapter.name + "' is missing its [shell] section";
  }
  if (adapter.kind == AdapterKind::harness && m.shell) {
    return "harness adapter '" + adapter.name +
           "' must not declare a [shell] section (set kind = \"shell\")";
  }

  if (m.shell) {
    // A protocol label is allowed only when enable is true; enable without a protocol passes.
    if (m.shell->tunnel.protocol && !m.shell->tunnel.enable) {
      return "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
             "describes an enabled tunnel's opaque wire";
    }
    // Capabilities are visited in map key order, so when several entries break the rule, the
    // alphabetically first name is reported.
    for (const auto& [name, capability] : m.shell->capabilities) {
      if (capability.class_key && shell_approval_is_none(capability.require_approval)) {
        return "[shell.capabilities." + name +
               "]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a "
               "class key only scopes a grant";
      }
    }
  }

  if (m.history) {
    const History& h = *m.history;
    // Each strategy needs its own fields, and native needs none. Fields that the chosen strategy
    // does not use are not rejected.
    if (h.strategy == HistoryStrategy::fetcher && !h.fetcher) {
      return "[history] strategy = \"fetcher\" requires `fetcher`";
    }
    if (h.strategy == HistoryStrategy::locate_normalize &&
        (!h.locate_template || !h.normalize_command)) {
      return "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
             "`normalize_command`";
    }
  }

  if (m.digest) {
    const DigestConfig& d = *m.digest;
    if (is_blank(d.extractor)) return "[digest] requires a non-empty `extractor` command";
    // A digest needs somewhere to read from: its own source or the history's locate_template. For
    // example, a [digest] with only an extractor, next to a [history] without locate_template,
    // fails here.
    if (!d.source && !history_has_locate_template(m.history)) {
      return "[digest] needs `source` (own-source) or a [history] `locate_template` to read from "
             "(a log-less adapter pushes via `api digest-entry` and declares no [digest])";
    }
    // An absent window_turns passes; only an explicit 0 fails.
    if (d.window_turns && *d.window_turns == 0) {
      return "[digest] `window_turns` must be greater than 0";
    }
  }

  if (m.message_idle_translation_binary && is_blank(m.message_idle_translation_binary->path)) {
    return "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
           "for no translation binary)";
  }

  // Read variables need no value; only inject entries require one, checked per entry in key order.
  for (const auto& [name, var] : m.env) {
    if (var.direction == EnvDirection::inject && !var.value) {
      return "[env." + name + "] direction = \"inject\" requires a `value`";
    }
  }

  if (m.update) {
    const Update& u = *m.update;
    // There is no default case, so a new UpdateAvenue value needs its own case here, or it is
    // accepted with no required fields.
    switch (u.avenue) {
      case UpdateAvenue::delegated:
        if (!u.command) return "[update] avenue = \"delegated\" requires `command`";
        break;
      case UpdateAvenue::file_pull:
        if (!u.repo) return "[update] avenue = \"file_pull\" requires `repo`";
        if (!u.signing_key) {
          return "[update] avenue = \"file_pull\" requires `signing_key` (adapter content "
                 "signing)";
        }
        break;
      case UpdateAvenue::gh_release:
        if (!u.repo) {
          return "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
                 "releases ship updates)";
        }
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

// Wraps first_failed_check's message as a Validation error; a manifest that passes every check
// yields an empty success.
std::expected<void, ManifestError> validate_manifest(const Manifest& manifest) {
  if (auto message = first_failed_check(manifest)) {
    return std::unexpected(wrap_validation_error(std::move(*message)));
  }
  return {};
}

}  // namespace kav::manifest
