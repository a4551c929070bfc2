#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/file_replace.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

std::string quoted(const std::filesystem::path& p) {
  const auto& native = p.native();
  return "'" + utf16_to_wtf8(std::u16string(native.begin(), native.end())) + "'";
}

}  // namespace

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(os_error("cannot create " + quoted(path), ::GetLastError()));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(chunk), &written, nullptr)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(file);
      return std::unexpected(os_error("cannot write " + quoted(path), code));
    }
    if (written == 0) {
      ::CloseHandle(file);
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += written;
  }
  if (!::CloseHandle(file)) {
    return std::unexpected(os_error("cannot close " + quoted(path), ::GetLastError()));
  }
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(
        os_error("cannot rename " + quoted(from) + " to " + quoted(to), ::GetLastError()));
  }
  return {};
}

bool is_transient_replace_code(int os_code) {
  return os_code == ERROR_ACCESS_DENIED || os_code == ERROR_SHARING_VIOLATION;
}

}  // namespace kav::platform
