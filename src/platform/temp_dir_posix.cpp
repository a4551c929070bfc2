#include <stdlib.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace kav::platform {

std::expected<std::filesystem::path, IoError> make_unique_dir(const std::filesystem::path& parent,
                                                              std::string_view prefix) {
  // mkdtemp picks the name, creates the folder exclusively and gives it mode 0700.
  std::string pattern = (parent / std::string(prefix)).native() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(os_error("cannot create a folder in '" + parent.native() + "'", errno));
  }
  return std::filesystem::path(pattern);
}

}  // namespace kav::platform
