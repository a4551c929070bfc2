#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/file_replace.hpp"
#include "platform/handle_windows.hpp"
#include "platform/os_error.hpp"
#include "platform/os_text.hpp"

namespace kav::platform {

namespace {

std::string quoted(const std::filesystem::path& p) {
  const auto& native = p.native();
  return "'" + utf16_to_wtf8(std::u16string(native.begin(), native.end())) + "'";
}

}  // namespace

namespace {

// Writes every byte; errors name `path`.
std::expected<void, IoError> write_all(HANDLE file, const std::filesystem::path& path,
                                       std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, static_cast<DWORD>(chunk), &written, nullptr)) {
      return std::unexpected(os_error("cannot write " + quoted(path), ::GetLastError()));
    }
    if (written == 0) {
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += written;
  }
  return {};
}

// Closes the file; a failure to close is reported unless an earlier one was.
std::expected<void, IoError> close_file(OwnedHandle file, const std::filesystem::path& path,
                                        std::expected<void, IoError> result) {
  if (!::CloseHandle(as_handle(file.release())) && result) {
    result = std::unexpected(os_error("cannot close " + quoted(path), ::GetLastError()));
  }
  return result;
}

}  // namespace

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), ::GetLastError()));
  auto result = write_all(as_handle(file), path, bytes);
  return close_file(std::move(file), path, std::move(result));
}

std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // CREATE_NEW fails on any existing entry, a link included, and follows none.
  OwnedHandle file = owned(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), ::GetLastError()));
  auto result = write_all(as_handle(file), path, bytes);
  if (result && !::FlushFileBuffers(as_handle(file))) {
    result = std::unexpected(os_error("cannot flush " + quoted(path), ::GetLastError()));
  }
  result = close_file(std::move(file), path, std::move(result));
  // Left behind, a half-written file would keep a full disk full.
  if (!result) ::DeleteFileW(path.c_str());
  return result;
}

std::expected<void, IoError> sync_folder(const std::filesystem::path&) { return {}; }

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  // Without backup semantics a folder does not open (access denied).
  const OwnedHandle owner = owned(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!owner) return std::unexpected(os_error("cannot open " + quoted(path), ::GetLastError()));
  const HANDLE file = as_handle(owner);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    return std::unexpected(os_error("cannot read " + quoted(path), ::GetLastError()));
  }
  return read_bounded(
      static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart, 0)), max_bytes,
      [&] { return quoted(path); },
      [&](char* at, std::size_t count) -> std::expected<std::size_t, IoError> {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        if (!::ReadFile(file, at, chunk, &n, nullptr)) {
          return std::unexpected(os_error("cannot read " + quoted(path), ::GetLastError()));
        }
        return n;
      },
      false);
}

std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  // The C++ library's copy refuses to replace an existing file here; CopyFileW does it.
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    return std::unexpected(
        os_error("cannot copy " + quoted(from) + " to " + quoted(to), ::GetLastError()));
  }
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(
        os_error("cannot rename " + quoted(from) + " to " + quoted(to), ::GetLastError()));
  }
  return {};
}

bool is_transient_replace_code(int os_code) {
  return os_code == ERROR_ACCESS_DENIED || os_code == ERROR_SHARING_VIOLATION;
}

}  // namespace kav::platform
