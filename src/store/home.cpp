#include "store/home.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "common/io_error.hpp"
#include "platform/env.hpp"
#include "platform/os_text.hpp"

namespace kav::store {

namespace {

constexpr std::string_view psyche_suffix = "-psyche";
constexpr std::string_view home_folder_name = "kav-core";
constexpr std::string_view owlery_name = "owlery";

// The position of the last "-w" when the name is a worker name.
std::optional<std::size_t> worker_marker(std::string_view name) {
  const auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto digits = name.substr(at + 2);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return at;
}

std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return *std::move(value);
}

// Windows opens a device for these names, whatever the case and with any extension, blanks
// before the extension included.
bool is_reserved_device_name(std::string_view name) {
  // Each of them starts with one of these letters: most names are let go at the first byte.
  switch (name.empty() ? '\0' : static_cast<char>(name[0] | 0x20)) {
    case 'a':
    case 'c':
    case 'l':
    case 'n':
    case 'p':
      break;
    default:
      return false;
  }
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (const char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.size() < 4) return false;
  const std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  // A digit, or a superscript one, two or three.
  const std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// A part that `/=` joins as its own text after one separator, on every platform: ASCII (the same
// code units in any native encoding), and holding no separator, root or drive.
bool joins_as_text(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// `base` / part / ... as join_path gives it.
std::filesystem::path join_parts(const std::filesystem::path& base,
                                 std::span<const std::string_view> parts) {
  // `/=` puts a separator before a part exactly when the path so far has a file name.
  if (!base.has_filename() || !std::ranges::all_of(parts, joins_as_text)) {
    std::filesystem::path out = base;
    for (const std::string_view part : parts) out /= platform::path_from_utf8(part);
    return out;
  }
  std::size_t size = base.native().size();
  for (const std::string_view part : parts) size += 1 + part.size();
  std::filesystem::path::string_type text;
  text.reserve(size);
  text = base.native();
  for (const std::string_view part : parts) {
    text += std::filesystem::path::preferred_separator;
    text.append(part.begin(), part.end());
  }
  return std::filesystem::path(std::move(text));
}

// The parts from a base to a session's folder: `under` when given, the perch of `name`, then
// `file` when given.
class PerchParts {
 public:
  PerchParts(std::optional<std::string_view> under, std::string_view name,
             std::optional<std::string_view> parent, std::optional<std::string_view> file) {
    if (under) add(*under);
    if (const NestKind kind = nest_kind(name); kind != NestKind::top) {
      parent_ = parent ? std::string(*parent) : derived_parent(name, kind).value_or(std::string());
      add(parent_);
      add("nested");
    }
    add(name);
    if (file) add(*file);
  }
  PerchParts(const PerchParts&) = delete;
  PerchParts& operator=(const PerchParts&) = delete;

  std::span<const std::string_view> get() const { return std::span(parts_).first(count_); }

 private:
  void add(std::string_view part) { parts_[count_++] = part; }

  std::string parent_;
  std::array<std::string_view, 5> parts_;
  std::size_t count_ = 0;
};

// The checks of checked_session_dir.
bool is_checked_session_name(std::string_view name, std::optional<std::string_view> parent) {
  if (!is_plain_folder_name(name)) return false;
  const NestKind kind = nest_kind(name);
  if (!is_nested(kind)) return true;
  const auto used = parent ? std::optional<std::string>(*parent) : derived_parent(name, kind);
  return used && is_plain_folder_name(*used);
}

}  // namespace

std::filesystem::path default_home() {
  if (auto local = non_empty_env("LOCALAPPDATA")) {
    return platform::path_from_utf8(*local) / home_folder_name;
  }
  auto profile = platform::get_env("USERPROFILE");
  if (!profile) {
    stop_thread("LOCALAPPDATA or USERPROFILE must be set on Windows: " +
                profile.error().to_string());
  }
  return platform::path_from_utf8(*profile) / "AppData" / "Local" / home_folder_name;
}

std::filesystem::path kav_home() {
  if (auto home = non_empty_env("KAV_HOME")) return platform::path_from_utf8(*home);
  return default_home();
}

std::filesystem::path owlery_dir() { return join_path(kav_home(), {owlery_name}); }

std::filesystem::path adapters_dir() { return join_path(kav_home(), {"adapters"}); }

std::filesystem::path session_dir(std::string_view name, std::optional<std::string_view> parent) {
  return join_parts(kav_home(), PerchParts(owlery_name, name, parent, std::nullopt).get());
}

std::optional<std::filesystem::path> checked_session_dir(std::string_view name,
                                                         std::optional<std::string_view> parent) {
  if (!is_checked_session_name(name, parent)) return std::nullopt;
  return session_dir(name, parent);
}

std::optional<std::filesystem::path> checked_session_file(std::string_view name,
                                                          std::string_view file) {
  if (!is_checked_session_name(name, std::nullopt)) return std::nullopt;
  return join_parts(kav_home(), PerchParts(owlery_name, name, std::nullopt, file).get());
}

std::filesystem::path perch_path(const std::filesystem::path& base, std::string_view name,
                                 std::optional<std::string_view> parent) {
  return join_parts(base, PerchParts(std::nullopt, name, parent, std::nullopt).get());
}

std::filesystem::path join_path(const std::filesystem::path& base,
                                std::initializer_list<std::string_view> parts) {
  return join_parts(base, std::span(parts.begin(), parts.size()));
}

void replace_file_name(std::filesystem::path& file, std::string_view name) {
  if (!joins_as_text(name)) {
    file.replace_filename(platform::path_from_utf8(name));
    return;
  }
  file.remove_filename();
  file += std::filesystem::path::string_type(name.begin(), name.end());
}

NestKind nest_kind(std::string_view name) {
  if (is_worker_name(name)) return NestKind::worker;
  if (name.size() > psyche_suffix.size() && name.ends_with(psyche_suffix)) return NestKind::psyche;
  return NestKind::top;
}

bool is_worker_name(std::string_view name) { return worker_marker(name).has_value(); }

std::optional<std::string> derived_parent(std::string_view name, NestKind kind) {
  switch (kind) {
    case NestKind::top:
      return std::nullopt;
    case NestKind::psyche:
      if (!name.ends_with(psyche_suffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - psyche_suffix.size()));
    case NestKind::worker:
      if (const auto at = worker_marker(name)) return std::string(name.substr(0, *at));
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_nested(NestKind kind) { return kind != NestKind::top; }

bool is_plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  }
  // Windows drops a trailing dot or blank, so the name would open another entry.
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_reserved_device_name(name);
}

}  // namespace kav::store
