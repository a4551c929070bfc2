#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kav::store {

// Where a session's folder sits: directly under the base, or nested in its parent's folder.
enum class NestKind { top, psyche, worker };

// The home folder: KAV_HOME when it holds non-empty text, else default_home(). The environment is
// read at every call. Throws ThreadStop when neither that nor the default can be determined.
std::filesystem::path kav_home();

// LOCALAPPDATA\kav-core, else USERPROFILE\AppData\Local\kav-core; throws ThreadStop when
// neither variable gives text.
std::filesystem::path default_home();

std::filesystem::path owlery_dir();
std::filesystem::path adapters_dir();

// The folder of the named session under owlery_dir(). Names are joined unchanged: for a name
// from outside the process use checked_session_dir.
std::filesystem::path session_dir(std::string_view name,
                                  std::optional<std::string_view> parent = std::nullopt);

// session_dir for a name from outside the process: none unless the name and the parent that the
// folder is built from (the explicit one, else the one the name implies: ".." for "..-psyche")
// are each a plain folder name, so that the folder is always inside owlery_dir().
std::optional<std::filesystem::path> checked_session_dir(
    std::string_view name, std::optional<std::string_view> parent = std::nullopt);

// checked_session_dir(name) / file, joined in one go (see join_path): cheaper than joining the
// checked folder and then the file.
std::optional<std::filesystem::path> checked_session_file(std::string_view name,
                                                          std::string_view file);

// base\name for a top-level name; base\parent\nested\name for a nested one, the parent being
// the explicit one when given, else the one the name implies.
std::filesystem::path perch_path(const std::filesystem::path& base, std::string_view name,
                                 std::optional<std::string_view> parent = std::nullopt);

// `base` / part / ... for parts in UTF-8, to the same text as joining them one at a time; the
// text is made whole first when it plainly can be, which spares copying and splitting the path at
// every join.
std::filesystem::path join_path(const std::filesystem::path& base,
                                std::initializer_list<std::string_view> parts);

// Gives `file` the file name `name`, as file.replace_filename(name) does; for a name in ASCII
// without a separator, root or drive, without splitting the whole path again.
void replace_file_name(std::filesystem::path& file, std::string_view name);

NestKind nest_kind(std::string_view name);

// Ends in "-w" and one or more ASCII digits, with something before the "-w".
bool is_worker_name(std::string_view name);

// The parent's name that a nested name implies; none for top-level names.
std::optional<std::string> derived_parent(std::string_view name, NestKind kind);

bool is_nested(NestKind kind);

// One plain folder entry on every platform: not empty, not "." or "..", free of "\", "/", ":"
// (a drive or a stream) and control characters, not ending in "." or a blank, and not a
// Windows device name (CON, NUL, COM1... in any case, with or without an extension). Names from
// outside the process must pass it before they are joined to a path.
bool is_plain_folder_name(std::string_view name);

}  // namespace kav::store
