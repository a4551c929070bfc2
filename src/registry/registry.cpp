/*
 * Registers adapters from a manifest on disk and loads them back with a profile applied.
 * register_adapter parses the manifest, validates the adapter name and every string pointer
 * against the source's strings folder, then creates the adapter folder; in copy mode it also
 * stores the manifest text and a byte-limited copy of the strings tree, and it writes the record
 * last. Pointer checks run through check_string_pointers, walk_pointer_table and
 * check_pointer_leaf, which share one PointerWalk holding the first failure;
 * resolve_string_pointer refuses escaping text using pointer_components. load_adapter reads the
 * record, then the manifest from the registry or the source folder, then lays a shipped or user
 * profile over it in place.
 */
#include "registry/registry.hpp"

#include <system_error>
#include <utility>

#include "platform/file_replace.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"
#include "registry/files.hpp"
#include "registry/profile.hpp"
#include "registry/registry_toml.hpp"
#include "store/atomic.hpp"
#include "store/home.hpp"

namespace kav::registry {

namespace {

using manifest::Manifest;

// A strings tree deeper than this is refused rather than walked.
constexpr int max_copy_depth = 64;

// Wraps an IoError as the Io variant, already unexpected, so a failing step can be returned in one
// line.
std::unexpected<RegistryError> io_failure(IoError error) {
  return std::unexpected(RegistryError{RegistryError::Io{std::move(error)}});
}

std::unexpected<RegistryError> manifest_failure(manifest::ManifestError error) {
  return std::unexpected(RegistryError{RegistryError::Manifest{std::move(error)}});
}

// A manifest without an update section is copied; delegated and gh_release updates keep it in
// place as pointer mode, and file_pull copies.
RecordMode mode_for(const Manifest& manifest) {
  if (!manifest.update) return RecordMode::copy;
  switch (manifest.update->avenue) {
    case manifest::UpdateAvenue::delegated:
    case manifest::UpdateAvenue::gh_release:
      return RecordMode::pointer;
    case manifest::UpdateAvenue::file_pull:
      return RecordMode::copy;
  }
  // Reached only for an enum value outside the listed cases, which falls back to copy mode.
  return RecordMode::copy;
}

// The folder that holds the manifest file: empty for a bare file name, "." when there is no
// parent at all.
std::string source_dir_text(const std::filesystem::path& manifest_path) {
  // A path with no relative part, such as an empty path or a bare root, stores "."; a bare file
  // name such as `manifest.toml` has an empty parent and stores an empty string, so its strings
  // folder resolves to a relative `strings`.
  if (!manifest_path.has_relative_path()) return ".";
  return platform::path_to_text_lossy(manifest_path.parent_path());
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// True for text starting with an ASCII letter and a colon, such as `C:` or `c:foo`; anything
// longer after the colon is still matched.
bool is_drive(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Builds the message as the action, then the path in quotes, so "cannot list" on `s` reads "cannot
// list 's'".
IoError fs_error(std::string_view what, const std::filesystem::path& path, std::error_code ec) {
  return platform::filesystem_error(
      std::string(what) + " '" + platform::path_to_text_lossy(path) + "'", ec);
}

// Copies the tree at `from` into `to`, taking the bytes copied off `left`, what remains of the
// whole copy's `max_bytes`.
std::expected<void, IoError> copy_tree(const std::filesystem::path& from,
                                       const std::filesystem::path& to, int depth,
                                       std::uint64_t max_bytes, std::uint64_t& left) {
  // Depth counts folders below the starting one; at depth 65 the copy stops, so a deep or looping
  // tree fails with invalid_input instead of recursing without end.
  if (depth > max_copy_depth) {
    return std::unexpected(
        IoError(IoErrorKind::invalid_input, "'" + platform::path_to_text_lossy(from) +
                                                "' is nested more than " +
                                                std::to_string(max_copy_depth) + " folders deep"));
  }
  // The target folder is made before listing, so an empty source folder still yields an empty
  // target folder.
  if (auto made = platform::create_private_folders(to); !made) return made;
  std::error_code ec;
  std::filesystem::directory_iterator it(from, ec);
  // Advancing with an error_code keeps listing failures out of exceptions; the loop stops on the
  // first error, which the check after the loop reports.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path source = it->path();
    const std::filesystem::path target = to / source.filename();
    // symlink_status does not follow links, so a link to a folder is not recursed into as a
    // folder; it goes to copy_file like any other non-folder entry.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(fs_error("cannot read the type of", source, ec));
    if (std::filesystem::is_directory(status)) {
      if (auto copied = copy_tree(source, target, depth + 1, max_bytes, left); !copied)
        return copied;
      continue;
    }
    // Links of any kind are copied as the files they lead to; what is not a regular file is
    // refused by the copy.
    auto copied = platform::copy_file(source, target, left);
    if (!copied) {
      // invalid_data from copy_file is read as the byte limit being passed; any other failure is
      // returned as it is.
      if (copied.error().kind != IoErrorKind::invalid_data) {
        return std::unexpected(std::move(copied.error()));
      }
      // The copy's own message counts only what was left of the limit.
      return std::unexpected(
          IoError(IoErrorKind::invalid_data, "the strings copied would hold more than " +
                                                 std::to_string(max_bytes) + " bytes in all")
              .with_inner(std::move(copied.error())));
    }
    // Each file's bytes come off the shared budget, so with 256 MiB in all, a 200 MiB file leaves
    // 56 MiB for everything copied after it, in any folder.
    left -= *copied;
  }
  // Catches both a failed first open of `from` and a failed step of the listing.
  if (ec) return std::unexpected(fs_error("cannot list", from, ec));
  return {};
}

}  // namespace

// ---- registration ----

std::expected<LoadedAdapter, RegistryError> register_adapter(const std::filesystem::path& root,
                                                             const std::filesystem::path& source,
                                                             std::uint64_t now_ms) {
  // A folder source reads its manifest.toml; anything else is read as the manifest file itself.
  const std::filesystem::path manifest_path = source_manifest_path(source);
  auto text = read_text(manifest_path);
  if (!text) return io_failure(std::move(text.error()));
  auto parsed = manifest::parse_manifest(*text);
  if (!parsed) return manifest_failure(std::move(parsed.error()));
  Manifest& manifest = *parsed;
  // The name becomes a folder under the root: it must be one entry there, nothing else.
  if (!store::is_plain_folder_name(manifest.adapter.name)) {
    return manifest_failure(manifest::wrap_validation_error(
        "adapter '" + manifest.adapter.name + "': name is " + std::string(not_plain_name)));
  }

  const RecordMode mode = mode_for(manifest);
  std::string source_dir = source_dir_text(manifest_path);
  const std::filesystem::path source_strings =
      platform::path_from_utf8(source_dir) / strings_dir_name;

  // All pointers are checked against the source's strings folder before anything is written, so a
  // bad pointer aborts registration with BadStringPointer and no files created.
  if (auto checked = check_string_pointers(manifest::toml_table(manifest.strings), source_strings);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Each shipped profile's own `strings` table is checked the same way; a profile that is not a
  // table, or has no `strings` table, is skipped.
  for (const auto& [profile_name, profile] : manifest::toml_table(manifest.profiles)) {
    const toml::table* profile_table = profile.as_table();
    if (!profile_table) continue;
    const toml::table* strings = profile_table->get_as<toml::table>("strings");
    if (!strings) continue;
    if (auto checked = check_string_pointers(*strings, source_strings); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  AdapterRecord record{
      .name = manifest.adapter.name,
      .kind = manifest.adapter.kind,
      .mode = mode,
      .source_dir = std::move(source_dir),
      .registered_at_ms = now_ms,
      .active = true,
  };

  // The folder is created in both modes, since the record itself always lives there even when the
  // content stays at the source.
  const std::filesystem::path folder = adapter_dir(root, record.name);
  if (auto made = platform::create_private_folders(folder); !made) {
    return io_failure(std::move(made.error()));
  }

  if (mode == RecordMode::copy) {
    // The manifest is stored as the exact text that was read, not re-serialized from the parsed
    // form.
    if (auto written = store::write_atomic(registry_manifest_path(root, record.name), *text);
        !written) {
      return io_failure(std::move(written.error()));
    }
    // A source without a strings folder is not an error; the adapter simply gets no copied
    // strings.
    if (is_existing_folder(source_strings)) {
      if (auto copied = copy_dir_recursive(source_strings, strings_dir(root, record)); !copied) {
        return io_failure(std::move(copied.error()));
      }
    }
  }

  // The record is written last, so after any earlier failure read_record still finds no record and
  // reports NotRegistered, though a partly filled folder may remain.
  if (auto written = write_record(root, record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return LoadedAdapter{std::move(record), std::move(manifest)};
}

std::expected<void, RegistryError> check_string_pointers(
    const toml::table& table, const std::filesystem::path& strings_folder) {
  PointerWalk walk{.strings_dir = strings_folder};
  // The walk records only a message, so all leaves are visited but the result is the first failure
  // in walk order.
  walk_pointer_table(table, walk);
  if (walk.failure) {
    return std::unexpected(
        RegistryError{RegistryError::BadStringPointer{std::move(*walk.failure)}});
  }
  return {};
}

void walk_pointer_table(const toml::table& table, PointerWalk& walk) {
  // toml++ keeps keys in byte order, which is the order of the walk.
  for (const auto& [key, value] : table) {
    if (auto pointer = string_pointer_file(value)) {
      check_pointer_leaf(walk, *pointer);
    } else if (const toml::table* sub = value.as_table()) {
      walk_pointer_table(*sub, walk);
    }
  }
}

void check_pointer_leaf(PointerWalk& walk, std::string_view pointer) {
  // Once a failure is set, later leaves are neither resolved nor checked for existence, keeping
  // the first message.
  if (walk.failure) return;
  auto resolved = resolve_string_pointer(walk.strings_dir, pointer);
  if (!resolved) {
    walk.failure = std::move(resolved.error());
    return;
  }
  // Links are followed, so a link to a missing target counts as a missing file.
  if (!exists_following_links(*resolved)) {
    walk.failure = "pointer '" + std::string(pointer) + "' names a file that does not exist at " +
                   platform::path_to_text_lossy(*resolved);
  }
}

std::optional<std::string_view> string_pointer_file(const toml::node& value) {
  const toml::table* table = value.as_table();
  // Only a table with exactly one entry, `file`, holding a string is a pointer; `{ file = "x",
  // lang = "en" }` has two entries and is walked as an ordinary nested table instead.
  if (!table || table->size() != 1) return std::nullopt;
  const auto* file = table->get_as<std::string>("file");
  if (!file) return std::nullopt;
  return std::string_view(file->get());
}

std::expected<std::filesystem::path, std::string> resolve_string_pointer(
    const std::filesystem::path& strings_folder, std::string_view pointer) {
  // Empty text is refused from the start; each component is then tested, and one escaping
  // component is enough to refuse the whole pointer.
  bool refused = pointer.empty();
  for (const PathComponent& component : pointer_components(pointer)) {
    refused = refused || is_escaping_component(component);
  }
  if (refused) {
    return std::unexpected("pointer '" + std::string(pointer) +
                           "' must be a relative path inside the strings/ dir (no absolute paths, "
                           "no `..` traversal)");
  }
  // The pointer text is joined unchanged, so `a/./b` is accepted and kept with its `.` component.
  return strings_folder / platform::path_from_utf8(pointer);
}

std::vector<PathComponent> pointer_components(std::string_view pointer) {
  using Kind = PathComponent::Kind;
  std::vector<PathComponent> out;
  std::size_t pos = 0;
  // For `\\server\share\x` the scan stops after `server`, steps over its separator, then stops
  // after `share`, giving the prefix `\\server\share`; the next `\` becomes a root and `x` a
  // normal name.
  if (pointer.size() >= 2 && is_separator(pointer[0]) && is_separator(pointer[1])) {
    // A share (\\server\share), a device (\\.\) or a verbatim path (\\?\): its first two
    // names belong to the prefix.
    std::size_t end = 2;
    for (int names = 0; names < 2 && end < pointer.size(); ++names) {
      while (end < pointer.size() && !is_separator(pointer[end])) ++end;
      // The separator after the first name is taken into the prefix, but the one after the second
      // is left for the root check.
      if (names == 0 && end < pointer.size()) ++end;
    }
    out.push_back({Kind::prefix, pointer.substr(0, end)});
    pos = end;
  } else if (is_drive(pointer)) {
    // For `C:foo` the prefix is `C:` and `foo` a normal name, with no root, so a drive-relative
    // path is still refused through its prefix.
    out.push_back({Kind::prefix, pointer.substr(0, 2)});
    pos = 2;
  }
  // Only one root component is emitted however many separators follow; the name loop skips the
  // rest.
  if (pos < pointer.size() && is_separator(pointer[pos])) {
    out.push_back({Kind::root, pointer.substr(pos, 1)});
  }
  while (pos < pointer.size()) {
    while (pos < pointer.size() && is_separator(pointer[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < pointer.size() && !is_separator(pointer[pos])) ++pos;
    // Reached after trailing separators, as in `a/`, so no empty name is emitted.
    if (pos == start) break;
    const std::string_view name = pointer.substr(start, pos - start);
    // `.` is kept as current and does not escape; only `..` is parent.
    const Kind kind = name == ".." ? Kind::parent : name == "." ? Kind::current : Kind::normal;
    out.push_back({kind, name});
  }
  return out;
}

bool is_escaping_component(const PathComponent& component) {
  using Kind = PathComponent::Kind;
  // Current and normal components stay inside the strings folder; every other kind can lead out of
  // it.
  return component.kind == Kind::prefix || component.kind == Kind::root ||
         component.kind == Kind::parent;
}

std::expected<void, IoError> copy_dir_recursive(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                std::uint64_t max_bytes) {
  // The budget starts full and is shared by reference through the whole recursion.
  std::uint64_t left = max_bytes;
  return copy_tree(from, to, 0, max_bytes, left);
}

// ---- loading ----

NameAndProfile split_name_profile(std::string_view specification) {
  const auto colon = specification.find(':');
  // Only the first colon splits, so the profile keeps any later colons; an empty text gives an
  // empty name and no profile.
  if (colon == std::string_view::npos) return {specification, std::nullopt};
  return {specification.substr(0, colon), specification.substr(colon + 1)};
}

std::expected<LoadedAdapter, RegistryError> load_adapter(const std::filesystem::path& root,
                                                         std::string_view specification) {
  const auto [name, profile] = split_name_profile(specification);
  auto record = read_record(root, name);
  if (!record) return std::unexpected(std::move(record.error()));
  // An inactive record loads exactly as a missing one, with the requested name.
  if (!record->active) {
    return std::unexpected(RegistryError{RegistryError::NotRegistered{std::string(name)}});
  }
  // Read and overlaid where it stands: a manifest is large to move.
  std::expected<LoadedAdapter, RegistryError> loaded{std::in_place};
  // The record is moved in before the manifest is read, because read_manifest uses the record's
  // mode, name and source_dir.
  loaded->record = std::move(*record);
  if (auto read = read_manifest(root, loaded->record, loaded->manifest); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // `name` views into `specification`, which is still alive here, so it is safe to pass on.
  if (auto applied = overlay_profile(loaded->manifest, root, name, profile); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return loaded;
}

std::expected<Manifest, RegistryError> load_manifest(const std::filesystem::path& root,
                                                     const AdapterRecord& record) {
  Manifest manifest;
  if (auto read = read_manifest(root, record, manifest); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return manifest;
}

std::expected<void, RegistryError> read_manifest(const std::filesystem::path& root,
                                                 const AdapterRecord& record, Manifest& out) {
  // Pointer mode reads from the source again, so edits there show up on the next load; copy mode
  // reads the text stored at registration.
  const bool pointer = record.mode == RecordMode::pointer;
  const std::filesystem::path path =
      pointer ? source_manifest_path(platform::path_from_utf8(record.source_dir))
              : registry_manifest_path(root, record.name);
  auto text = read_text(path);
  if (!text) {
    // Only a missing manifest in pointer mode becomes DeferredManifest; other read errors, and a
    // missing file in copy mode, are Io.
    if (pointer && text.error().kind == IoErrorKind::not_found) {
      return std::unexpected(
          RegistryError{RegistryError::DeferredManifest{record.name, record.source_dir}});
    }
    return io_failure(std::move(text.error()));
  }
  if (auto parsed = manifest::parse_manifest(*text, out); !parsed) {
    return manifest_failure(std::move(parsed.error()));
  }
  return {};
}

std::expected<Manifest, RegistryError> apply_profile(Manifest manifest,
                                                     const std::filesystem::path& root,
                                                     std::string_view name,
                                                     std::optional<std::string_view> profile) {
  if (!profile) return manifest;
  // A shipped profile wins over a user profile file of the same name, which is then never read.
  if (manifest.profiles.contains(*profile)) {
    auto child = apply_shipped_profile(std::move(manifest), *profile);
    if (!child) return manifest_failure(std::move(child.error()));
    return std::move(*child);
  }
  auto overlay = read_user_profile(root, name, *profile);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  auto child = apply_profile_overlay(std::move(manifest), *overlay);
  if (!child) return manifest_failure(std::move(child.error()));
  return std::move(*child);
}

std::expected<void, RegistryError> overlay_profile(Manifest& manifest,
                                                   const std::filesystem::path& root,
                                                   std::string_view name,
                                                   std::optional<std::string_view> profile) {
  if (!profile) return {};
  // Same choice as apply_profile, but the manifest is changed where it stands instead of being
  // moved through.
  if (manifest.profiles.contains(*profile)) {
    if (auto child = overlay_shipped_profile(manifest, *profile); !child) {
      return manifest_failure(std::move(child.error()));
    }
    return {};
  }
  auto overlay = read_user_profile(root, name, *profile);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  if (auto child = overlay_read_manifest(manifest, *overlay); !child) {
    return manifest_failure(std::move(child.error()));
  }
  return {};
}

std::expected<toml::table, RegistryError> read_user_profile(const std::filesystem::path& root,
                                                            std::string_view name,
                                                            std::string_view profile) {
  // The profile's file must be one entry of the profiles folder: never a path elsewhere.
  if (!store::is_plain_folder_name(profile_file_name(profile))) {
    // For example, a profile `../x` gives the file name `../x.toml`, which is not one plain entry
    // and is refused before any path is built.
    return std::unexpected(RegistryError{RegistryError::InvalidProfileName{std::string(profile)}});
  }
  const std::filesystem::path path = user_profile_path(root, name, profile);
  auto text = read_text(path);
  if (!text) {
    // Only what is there and still cannot be read is an I/O failure.
    if (!exists_following_links(path)) {
      return std::unexpected(RegistryError{RegistryError::ProfileNotFound{std::string(profile)}});
    }
    return io_failure(std::move(text.error()));
  }
  auto document = toml_schema::parse(*text, profile_file_name(profile));
  // A profile file that is not valid TOML is reported as BadRecord naming `profiles/<profile>`,
  // and the parse error is dropped.
  if (!document) {
    return std::unexpected(
        RegistryError{RegistryError::BadRecord{"profiles/" + std::string(profile)}});
  }
  return std::move(*document);
}

}  // namespace kav::registry
