#pragma once

// The adapter registry's folders and record: one folder per registered adapter under a root that
// the caller supplies, holding `record.toml` and, in copy mode, `manifest.toml` and `strings`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/io_error.hpp"
#include "common/schema.hpp"
#include "common/toml_error.hpp"
#include "manifest/manifest.hpp"

namespace kav::registry {

inline constexpr std::string_view record_file_name = "record.toml";
inline constexpr std::string_view manifest_file_name = "manifest.toml";
inline constexpr std::string_view profiles_dir_name = "profiles";
inline constexpr std::string_view strings_dir_name = "strings";

// Where an adapter's manifest and strings live.
enum class RecordMode : std::uint8_t {
  copy,     // copied into the adapter's folder and read from there
  pointer,  // read in place from the record's source_dir; the registry holds only the record
};

// The registration of one adapter, stored as its folder's record.toml.
struct AdapterRecord {
  std::string name{};  // also the name of its folder under the root
  manifest::AdapterKind kind = manifest::AdapterKind::harness;
  RecordMode mode = RecordMode::copy;
  std::string source_dir{};  // the folder that held the manifest file at registration
  std::uint64_t registered_at_ms = 0;
  bool active = false;  // an inactive record loads as not registered
  bool operator==(const AdapterRecord&) const = default;
};

// The error of every registry operation.
struct RegistryError {
  struct Io {
    IoError error{};
    bool operator==(const Io&) const = default;
  };
  struct Manifest {
    manifest::ManifestError error;
    bool operator==(const Manifest&) const = default;
  };
  // The adapter name as requested.
  struct NotRegistered {
    std::string name{};
    bool operator==(const NotRegistered&) const = default;
  };
  struct BadRecord {
    std::string message{};
    bool operator==(const BadRecord&) const = default;
  };
  // A profile whose file name would not be one plain folder entry.
  struct InvalidProfileName {
    std::string name{};
    bool operator==(const InvalidProfileName&) const = default;
  };
  struct ProfileShadowsShipped {
    std::string name{};
    bool operator==(const ProfileShadowsShipped&) const = default;
  };
  struct ProfileNotFound {
    std::string name{};
    bool operator==(const ProfileNotFound&) const = default;
  };
  struct ShippedProfileImmutable {
    std::string name{};
    bool operator==(const ShippedProfileImmutable&) const = default;
  };
  // The first failing pointer's message.
  struct BadStringPointer {
    std::string message{};
    bool operator==(const BadStringPointer&) const = default;
  };
  // A pointer-mode adapter whose manifest is not (or no longer) at its source.
  struct DeferredManifest {
    std::string adapter{};
    std::string dir{};
    bool operator==(const DeferredManifest&) const = default;
  };

  std::variant<Io, Manifest, NotRegistered, BadRecord, InvalidProfileName, ProfileShadowsShipped,
               ProfileNotFound, ShippedProfileImmutable, BadStringPointer, DeferredManifest>
      value;

  // `NotRegistered("a")`, `Io(IoError { ... })`, `Manifest(Validation("..."))`,
  // `DeferredManifest { adapter: "a", dir: "d" }`.
  std::string to_string() const;
  bool operator==(const RegistryError&) const = default;
};

// ---- paths: pure joins, except source_manifest_path ----

// The root joined with the adapter's name.
std::filesystem::path adapter_dir(const std::filesystem::path& root, std::string_view name);
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view name);
std::filesystem::path registry_manifest_path(const std::filesystem::path& root,
                                             std::string_view name);
std::filesystem::path profiles_dir(const std::filesystem::path& root, std::string_view name);
// profiles_dir joined with "{profile}.toml", the profile name unchanged.
std::filesystem::path user_profile_path(const std::filesystem::path& root, std::string_view name,
                                        std::string_view profile);
// The adapter folder of the record's own name in copy mode; its source_dir in pointer mode.
std::filesystem::path content_dir(const std::filesystem::path& root, const AdapterRecord& record);
std::filesystem::path strings_dir(const std::filesystem::path& root, const AdapterRecord& record);
// source/manifest.toml when the source is an existing folder (links followed), else the source.
std::filesystem::path source_manifest_path(const std::filesystem::path& source);

// ---- the record file ----

// The record stored for `name`: NotRegistered when nothing is at its record.toml, Io when it
// cannot be read, BadRecord (carrying `name`) when it is not a record.
std::expected<AdapterRecord, RegistryError> read_record(const std::filesystem::path& root,
                                                        std::string_view name);

// Replaces record.toml in the folder of the record's own name, which must exist.
std::expected<void, RegistryError> write_record(const std::filesystem::path& root,
                                                const AdapterRecord& record);

// The text of record.toml: one `key = value` line per field, in declaration order.
std::expected<std::string, toml_schema::TomlError> record_to_toml(const AdapterRecord& record);
std::expected<AdapterRecord, toml_schema::TomlError> record_from_toml(std::string_view text);

}  // namespace kav::registry

template <>
struct kav::schema::EnumSchema<kav::registry::RecordMode> {
  using E = kav::registry::RecordMode;
  static constexpr std::string_view name = "RecordMode";
  static constexpr std::array variants{Variant<E>{"copy", E::copy},
                                       Variant<E>{"pointer", E::pointer}};
};

template <>
struct kav::schema::Schema<kav::registry::AdapterRecord> {
  using T = kav::registry::AdapterRecord;
  static constexpr std::string_view name = "AdapterRecord";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("kind", &T::kind),
      required("mode", &T::mode),
      required("source_dir", &T::source_dir),
      required("registered_at_ms", &T::registered_at_ms),
      required("active", &T::active),
  };
};

template <>
struct kav::schema::Schema<kav::registry::RegistryError::DeferredManifest> {
  using T = kav::registry::RegistryError::DeferredManifest;
  static constexpr std::string_view name = "DeferredManifest";
  static constexpr auto fields =
      std::tuple{required("adapter", &T::adapter), required("dir", &T::dir)};
};

template <>
struct kav::schema::DebugForm<kav::registry::RegistryError> {
  static void append(std::string& out, const kav::registry::RegistryError& error) {
    out += error.to_string();
  }
};
