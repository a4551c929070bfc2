/*
 * Declares the value types for the manifest's adapter-level tables, plus the schema
 * specializations that bind each member to a TOML key as required, defaulted or optional. Enum
 * spellings in these schemas are the enumerator names as written, underscores included. Several
 * members that are optional here become required under a particular enum value. Those conditional
 * rules live in validate_manifest, not in the schemas, so a table can read successfully and still
 * fail validation.
 */
#pragma once

// The adapter-level tables of manifest.toml: adapter, update, digest, history, env, identity,
// inject, message-idle-translation-binary, hints and hooks. Each is a plain value described by a
// field table; reading, writing and the debug form follow from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/schema.hpp"

namespace kav::manifest {

// harness is the default. Under validate_manifest a shell adapter must also carry a [shell]
// section, and a harness adapter must not.
enum class AdapterKind : std::uint8_t { harness, shell };

// name and version are required here, and they must also be non-blank after trimming to pass
// validation; min_kav_core_version is required but gets no further check.
struct Adapter {
  std::string name{};
  AdapterKind kind = AdapterKind::harness;
  std::string version{};
  std::string min_kav_core_version{};
  std::vector<std::string> hostable_types{};
  std::optional<std::string> shortcut_basename{};
  std::vector<std::string> host_binaries{};
  bool operator==(const Adapter&) const = default;
};

// Present only when the manifest has the table, and then its path must be non-blank.
struct IdleTranslationBinary {
  std::string path{};
  bool operator==(const IdleTranslationBinary&) const = default;
};

// Each avenue requires different optional fields of Update: delegated needs command, file_pull
// needs repo and signing_key, and gh_release needs repo.
enum class UpdateAvenue : std::uint8_t { delegated, file_pull, gh_release };

// avenue has a C++ default of delegated, but the schema marks it required, so a manifest must
// still write it out.
struct Update {
  UpdateAvenue avenue = UpdateAvenue::delegated;
  std::optional<std::string> command{};
  std::optional<std::string> repo{};
  std::optional<std::string> path_regex{};
  std::optional<std::string> asset{};
  std::optional<std::string> signing_key{};
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall{};
  bool operator==(const Update&) const = default;
};

// The `digest` table: where a session's transcript records come from and projection overrides.
struct DigestConfig {
  // Required by the schema, and also rejected by validation when blank.
  std::string extractor{};
  // When absent, the manifest's history must provide a locate_template instead.
  std::optional<std::string> source{};
  // When set it must be above 0: window_turns = 0 fails validation, while omitting the key passes.
  std::optional<std::uint64_t> window_turns{};
  std::optional<std::uint64_t> arg_truncation{};
  // Has three states: absent, true or false.
  std::optional<bool> sprint_collapse{};
  bool operator==(const DigestConfig&) const = default;
};

// The schema requires strategy despite the C++ default of fetcher; native carries no field
// requirements in validation.
enum class HistoryStrategy : std::uint8_t { fetcher, locate_normalize, native };

struct History {
  HistoryStrategy strategy = HistoryStrategy::fetcher;
  // Needed when strategy is fetcher.
  std::optional<std::string> fetcher{};
  // Needed together with normalize_command for locate_normalize, and it also satisfies a digest
  // that has no source.
  std::optional<std::string> locate_template{};
  std::optional<std::string> normalize_command{};
  bool operator==(const History&) const = default;
};

enum class EnvDirection : std::uint8_t { inject, read };

struct EnvVar {
  // direction is required in the schema. Inject entries must carry a value; read entries need not.
  EnvDirection direction = EnvDirection::inject;
  std::optional<std::string> value{};
  std::optional<std::string> channel{};
  bool operator==(const EnvVar&) const = default;
};

enum class SessionIdSource : std::uint8_t { post_spawn, uuid_inject };

struct Identity {
  // The schema requires this key even though it has a C++ default.
  SessionIdSource session_id_source = SessionIdSource::post_spawn;
  std::optional<std::string> parent_ancestor_name{};
  bool operator==(const Identity&) const = default;
};

enum class InjectMethod : std::uint8_t { pty, hook, relay, http };

// Holds separate method lists for activity and idle; each list is omitted from written output when
// empty.
struct Inject {
  std::vector<InjectMethod> activity{};
  std::vector<InjectMethod> idle{};
  bool operator==(const Inject&) const = default;
};

// text is the only required key; keywords are dropped from written output when empty.
struct Hint {
  std::vector<std::string> keywords{};
  std::string text{};
  bool regex = false;
  bool operator==(const Hint&) const = default;
};

// One entry of the `hooks` table; its name is the entry's key.
struct Hook {
  // The only required key of a hook entry.
  std::string fires{};
  std::vector<std::string> reads{};
  bool can_inject = false;
  bool operator==(const Hook&) const = default;
};

}  // namespace kav::manifest

namespace kav::schema {

template <>
struct EnumSchema<manifest::AdapterKind> {
  using E = manifest::AdapterKind;
  static constexpr std::string_view name = "AdapterKind";
  static constexpr std::array variants{Variant<E>{"harness", E::harness},
                                       Variant<E>{"shell", E::shell}};
};

template <>
struct Schema<manifest::Adapter> {
  using T = manifest::Adapter;
  static constexpr std::string_view name = "Adapter";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      defaulted("kind", &T::kind),
      required("version", &T::version),
      required("min_kav_core_version", &T::min_kav_core_version),
      defaulted("hostable_types", &T::hostable_types).omit_if_empty(),
      optional("shortcut_basename", &T::shortcut_basename),
      defaulted("host_binaries", &T::host_binaries).omit_if_empty(),
  };
};

template <>
struct Schema<manifest::IdleTranslationBinary> {
  using T = manifest::IdleTranslationBinary;
  static constexpr std::string_view name = "IdleTranslationBinary";
  static constexpr auto fields = std::tuple{required("path", &T::path)};
};

template <>
struct EnumSchema<manifest::UpdateAvenue> {
  using E = manifest::UpdateAvenue;
  static constexpr std::string_view name = "UpdateAvenue";
  static constexpr std::array variants{Variant<E>{"delegated", E::delegated},
                                       Variant<E>{"file_pull", E::file_pull},
                                       Variant<E>{"gh_release", E::gh_release}};
};

template <>
struct Schema<manifest::Update> {
  using T = manifest::Update;
  static constexpr std::string_view name = "Update";
  static constexpr auto fields = std::tuple{
      required("avenue", &T::avenue),
      optional("command", &T::command),
      optional("repo", &T::repo),
      optional("path_regex", &T::path_regex),
      optional("asset", &T::asset),
      optional("signing_key", &T::signing_key),
      defaulted("self_verifies", &T::self_verifies),
      defaulted("version_check", &T::version_check),
      optional("uninstall", &T::uninstall),
  };
};

template <>
struct Schema<manifest::DigestConfig> {
  using T = manifest::DigestConfig;
  static constexpr std::string_view name = "DigestConfig";
  // The expecting text differs from the name, and no other schema in this file has one.
  static constexpr std::string_view expecting = "struct Digest";
  static constexpr auto fields = std::tuple{
      required("extractor", &T::extractor),
      optional("source", &T::source),
      optional("window_turns", &T::window_turns),
      optional("arg_truncation", &T::arg_truncation),
      optional("sprint_collapse", &T::sprint_collapse),
  };
};

template <>
struct EnumSchema<manifest::HistoryStrategy> {
  using E = manifest::HistoryStrategy;
  static constexpr std::string_view name = "HistoryStrategy";
  static constexpr std::array variants{Variant<E>{"fetcher", E::fetcher},
                                       Variant<E>{"locate_normalize", E::locate_normalize},
                                       Variant<E>{"native", E::native}};
};

template <>
struct Schema<manifest::History> {
  using T = manifest::History;
  static constexpr std::string_view name = "History";
  static constexpr auto fields = std::tuple{
      required("strategy", &T::strategy),
      optional("fetcher", &T::fetcher),
      optional("locate_template", &T::locate_template),
      optional("normalize_command", &T::normalize_command),
  };
};

template <>
struct EnumSchema<manifest::EnvDirection> {
  using E = manifest::EnvDirection;
  static constexpr std::string_view name = "EnvDirection";
  static constexpr std::array variants{Variant<E>{"inject", E::inject},
                                       Variant<E>{"read", E::read}};
};

template <>
struct Schema<manifest::EnvVar> {
  using T = manifest::EnvVar;
  static constexpr std::string_view name = "EnvVar";
  static constexpr auto fields = std::tuple{
      required("direction", &T::direction),
      optional("value", &T::value),
      optional("channel", &T::channel),
  };
};

template <>
struct EnumSchema<manifest::SessionIdSource> {
  using E = manifest::SessionIdSource;
  static constexpr std::string_view name = "SessionIdSource";
  static constexpr std::array variants{Variant<E>{"post_spawn", E::post_spawn},
                                       Variant<E>{"uuid_inject", E::uuid_inject}};
};

template <>
struct Schema<manifest::Identity> {
  using T = manifest::Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::tuple{
      required("session_id_source", &T::session_id_source),
      optional("parent_ancestor_name", &T::parent_ancestor_name),
  };
};

template <>
struct EnumSchema<manifest::InjectMethod> {
  using E = manifest::InjectMethod;
  static constexpr std::string_view name = "InjectMethod";
  // These four spellings are accepted in both of Inject's lists.
  static constexpr std::array variants{Variant<E>{"pty", E::pty}, Variant<E>{"hook", E::hook},
                                       Variant<E>{"relay", E::relay}, Variant<E>{"http", E::http}};
};

template <>
struct Schema<manifest::Inject> {
  using T = manifest::Inject;
  static constexpr std::string_view name = "Inject";
  static constexpr auto fields = std::tuple{
      defaulted("activity", &T::activity).omit_if_empty(),
      defaulted("idle", &T::idle).omit_if_empty(),
  };
};

template <>
struct Schema<manifest::Hint> {
  using T = manifest::Hint;
  static constexpr std::string_view name = "Hint";
  static constexpr auto fields = std::tuple{
      defaulted("keywords", &T::keywords).omit_if_empty(),
      required("text", &T::text),
      defaulted("regex", &T::regex),
  };
};

template <>
struct Schema<manifest::Hook> {
  using T = manifest::Hook;
  static constexpr std::string_view name = "Hook";
  static constexpr auto fields = std::tuple{
      required("fires", &T::fires),
      defaulted("reads", &T::reads).omit_if_empty(),
      defaulted("can_inject", &T::can_inject),
  };
};

}  // namespace kav::schema
