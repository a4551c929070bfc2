/*
 * Maps an adapter's registration onto files under a caller-given root and reads and writes its
 * record. The path helpers join the root, the adapter name and fixed entry names; content_dir is
 * the exception, switching to the record's source_dir in pointer mode, and source_manifest_path
 * looks at the disk. record_to_toml and record_from_toml convert an AdapterRecord through the
 * schema layer. read_record and write_record add name checks, file I/O and RegistryError results
 * around them. RegistryError::to_string renders each variant in a debug form, which the DebugForm
 * specialization reuses.
 */
#include "registry/record.hpp"

#include <algorithm>
#include <sstream>
#include <system_error>

#include "common/toml_schema.hpp"
#include "platform/os_text.hpp"
#include "registry/files.hpp"
#include "store/atomic.hpp"
#include "store/home.hpp"

namespace kav::registry {

namespace {

// Writes one IoError in struct-like debug form and recurses into `inner`, so a chain of wrapped
// errors nests one `inner: IoError { ... }` inside another.
void append_io_error(std::string& out, const IoError& error) {
  out += "IoError { kind: ";
  std::string kind(io_error_kind_name(error.kind));  // "not found" -> "NotFound"
  // Spaces become underscores before debug_variant_name shapes the kind into a variant name.
  std::replace(kind.begin(), kind.end(), ' ', '_');
  out += schema::debug_variant_name(kind);
  out += ", os_code: ";
  schema::debug_append(out, error.os_code);
  out += ", message: ";
  schema::debug_text(out, error.message);
  // The `inner` field is printed only when present, so an unwrapped error ends right after its
  // message.
  if (error.inner) {
    out += ", inner: ";
    append_io_error(out, *error.inner);
  }
  out += " }";
}

// The variant's name followed by its payload in parentheses.
template <class Payload>
std::string tuple_form(std::string_view variant, const Payload& payload) {
  std::string out(variant);
  out += '(';
  schema::debug_append(out, payload);
  out += ')';
  return out;
}

}  // namespace

// One visitor overload per variant alternative, so adding an alternative without an overload here
// fails to compile rather than printing nothing.
std::string RegistryError::to_string() const {
  using E = RegistryError;
  struct Visitor {
    std::string operator()(const E::Io& e) const {
      std::string out = "Io(";
      append_io_error(out, e.error);
      return out + ")";
    }
    std::string operator()(const E::Manifest& e) const {
      return "Manifest(" + e.error.to_string() + ")";
    }
    std::string operator()(const E::NotRegistered& e) const {
      // For example, NotRegistered with name "a" gives `NotRegistered("a")`, as the header shows.
      return tuple_form("NotRegistered", e.name);
    }
    std::string operator()(const E::BadRecord& e) const {
      return tuple_form("BadRecord", e.message);
    }
    std::string operator()(const E::InvalidProfileName& e) const {
      return tuple_form("InvalidProfileName", e.name);
    }
    std::string operator()(const E::ProfileShadowsShipped& e) const {
      return tuple_form("ProfileShadowsShipped", e.name);
    }
    std::string operator()(const E::ProfileNotFound& e) const {
      return tuple_form("ProfileNotFound", e.name);
    }
    std::string operator()(const E::ShippedProfileImmutable& e) const {
      return tuple_form("ShippedProfileImmutable", e.name);
    }
    std::string operator()(const E::BadStringPointer& e) const {
      return tuple_form("BadStringPointer", e.message);
    }
    // DeferredManifest has two named fields, so it goes through its Schema specialization and
    // prints in struct form, `DeferredManifest { adapter: "a", dir: "d" }`, not tuple form.
    std::string operator()(const E::DeferredManifest& e) const { return schema::debug_string(e); }
  };
  return std::visit(Visitor{}, value);
}

std::filesystem::path adapter_dir(const std::filesystem::path& root, std::string_view name) {
  return store::join_path(root, {name});
}

// For root `r` and name `a` this gives r/a/record.toml; the name is joined as given, so callers
// check it with is_plain_folder_name first.
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view name) {
  return store::join_path(root, {name, record_file_name});
}

std::filesystem::path registry_manifest_path(const std::filesystem::path& root,
                                             std::string_view name) {
  return store::join_path(root, {name, manifest_file_name});
}

std::filesystem::path profiles_dir(const std::filesystem::path& root, std::string_view name) {
  return store::join_path(root, {name, profiles_dir_name});
}

std::filesystem::path user_profile_path(const std::filesystem::path& root, std::string_view name,
                                        std::string_view profile) {
  return store::join_path(root, {name, profiles_dir_name, profile_file_name(profile)});
}

std::filesystem::path content_dir(const std::filesystem::path& root, const AdapterRecord& record) {
  // In pointer mode the registry holds no content, so the stored source_dir text is turned back
  // into a path and used directly.
  if (record.mode == RecordMode::copy) return adapter_dir(root, record.name);
  return platform::path_from_utf8(record.source_dir);
}

std::filesystem::path strings_dir(const std::filesystem::path& root, const AdapterRecord& record) {
  return content_dir(root, record) / strings_dir_name;
}

std::filesystem::path source_manifest_path(const std::filesystem::path& source) {
  // For example, a folder `src` gives src/manifest.toml, while `src/x.toml` or a path that does
  // not exist is returned unchanged.
  if (is_existing_folder(source)) return source / manifest_file_name;
  return source;
}

std::expected<std::string, toml_schema::TomlError> record_to_toml(const AdapterRecord& record) {
  auto table = toml_schema::write_table(record);
  if (!table) return std::unexpected(std::move(table.error()));
  // toml++ keeps a table's keys sorted; the file lists them in declaration order instead.
  std::ostringstream out;
  // Walks the schema's fields in declaration order and looks each key up in the written table; a
  // key the table lacks is skipped, and each present one becomes a line such as `name = "a"`.
  schema::for_each_field<AdapterRecord>([&](const auto& field, auto) {
    if (const toml::node* value = table->get(field.key)) {
      out << field.key << " = " << toml::toml_formatter(*value) << '\n';
    }
  });
  return std::move(out).str();
}

std::expected<AdapterRecord, toml_schema::TomlError> record_from_toml(std::string_view text) {
  auto document = toml_schema::parse(text, record_file_name);
  if (!document) return std::unexpected(std::move(document.error()));
  AdapterRecord record;
  // read_document fills the default-constructed record; any parse or schema error comes back
  // unchanged as a TomlError.
  if (auto read = toml_schema::read_document(std::move(*document), record); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

std::expected<AdapterRecord, RegistryError> read_record(const std::filesystem::path& root,
                                                        std::string_view name) {
  // A name that is not one folder entry could lead anywhere: it names no registered adapter.
  if (!store::is_plain_folder_name(name)) {
    return std::unexpected(RegistryError{RegistryError::NotRegistered{std::string(name)}});
  }
  const auto path = record_path(root, name);
  auto text = read_text(path);
  // A missing record is NotRegistered, while one that exists but fails to read is Io.
  if (!text) {
    // Only what is there and still cannot be read is an I/O failure.
    if (!exists_following_links(path)) {
      return std::unexpected(RegistryError{RegistryError::NotRegistered{std::string(name)}});
    }
    return std::unexpected(RegistryError{RegistryError::Io{std::move(text.error())}});
  }
  auto record = record_from_toml(*text);
  // The record's name picks the folder of a copy-mode manifest, so it must be one entry as well.
  if (!record || !store::is_plain_folder_name(record->name)) {
    return std::unexpected(RegistryError{RegistryError::BadRecord{std::string(name)}});
  }
  return std::move(*record);
}

std::expected<void, RegistryError> write_record(const std::filesystem::path& root,
                                                const AdapterRecord& record) {
  // The name is checked before anything is serialized, so an unplain name never reaches the disk
  // path.
  if (!store::is_plain_folder_name(record.name)) {
    return std::unexpected(
        RegistryError{RegistryError::BadRecord{record.name + ": " + std::string(not_plain_name)}});
  }
  auto text = record_to_toml(record);
  if (!text) {
    return std::unexpected(
        RegistryError{RegistryError::BadRecord{record.name + ": " + text.error().to_string()}});
  }
  // The whole file is replaced in one step through write_atomic; a failure there is reported as
  // Io.
  auto written = store::write_atomic(record_path(root, record.name), *text);
  if (!written) {
    return std::unexpected(RegistryError{RegistryError::Io{std::move(written.error())}});
  }
  return {};
}

}  // namespace kav::registry
