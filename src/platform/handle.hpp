#pragma once

#include <cstdint>
#include <utility>

// One owner for every OS handle the platform layer holds: a file descriptor on POSIX, a HANDLE
// on Windows, kept as an integer so that this header needs no OS header.
namespace kav::platform {

#if defined(_WIN32)
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

using NativeHandle = std::intptr_t;
// -1 is no descriptor on POSIX and INVALID_HANDLE_VALUE on Windows.
inline constexpr NativeHandle invalid_handle = -1;

// Closes its handle exactly once: when dropped, reset or assigned over. Move-only.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle handle) noexcept : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  bool is_valid() const noexcept { return valid(handle_); }
  explicit operator bool() const noexcept { return is_valid(); }
  NativeHandle get() const noexcept { return handle_; }
  // Gives up ownership without closing.
  NativeHandle release() noexcept { return std::exchange(handle_, invalid_handle); }
  // Closes the handle held, if any, and takes `handle`.
  void reset(NativeHandle handle = invalid_handle) noexcept {
    const NativeHandle old = std::exchange(handle_, handle);
    if (valid(old)) close(old);
  }

 private:
  // Windows calls that fail give a null HANDLE or INVALID_HANDLE_VALUE, depending on the call.
  static constexpr bool valid(NativeHandle handle) {
    return handle != invalid_handle && (!on_windows || handle != 0);
  }
  // The OS's close, in handle_posix.cpp or handle_windows.cpp.
  static void close(NativeHandle handle) noexcept;

  NativeHandle handle_ = invalid_handle;
};

}  // namespace kav::platform
