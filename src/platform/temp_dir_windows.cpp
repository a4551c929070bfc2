#include <windows.h>

#include <cstdint>
#include <random>
#include <string>

#include "platform/os_error.hpp"
#include "platform/os_text.hpp"
#include "platform/temp_dir.hpp"

namespace kav::platform {

namespace {

// Random names collide only by chance, so a handful of attempts is plenty; a folder that keeps
// existing points at something other than chance.
constexpr int max_attempts = 16;

std::string hex64(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 0xF];
  return out;
}

}  // namespace

std::expected<std::filesystem::path, IoError> make_unique_dir(const std::filesystem::path& parent,
                                                              std::string_view prefix) {
  std::random_device random;
  DWORD code = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    const auto candidate = parent / path_from_utf8(std::string(prefix) + hex64(bits));
    // Fails on an existing folder, so a folder made by someone else is never taken over. The
    // user's temporary folder is private already, and the new folder inherits its access list.
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) break;
  }
  const auto& native = parent.native();
  return std::unexpected(os_error("cannot create a folder in '" +
                                      utf16_to_wtf8(std::u16string(native.begin(), native.end())) +
                                      "'",
                                  static_cast<int>(code)));
}

}  // namespace kav::platform
