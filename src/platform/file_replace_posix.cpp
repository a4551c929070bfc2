#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/file_replace.hpp"
#include "platform/handle.hpp"
#include "platform/os_error.hpp"

namespace kav::platform {

namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Writes every byte; errors name `path`.
std::expected<void, IoError> write_all(int fd, const std::filesystem::path& path,
                                       std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot write " + quoted(path), errno));
    }
    if (n == 0) {
      return std::unexpected(
          IoError(IoErrorKind::write_zero, "cannot write " + quoted(path) + ": wrote nothing"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Closes the file; a failure to close (a delayed write error) is reported unless an earlier one
// was.
std::expected<void, IoError> close_file(OwnedHandle file, const std::filesystem::path& path,
                                        std::expected<void, IoError> result) {
  if (::close(static_cast<int>(file.release())) != 0 && errno != EINTR && result) {
    result = std::unexpected(os_error("cannot close " + quoted(path), errno));
  }
  return result;
}

// What a status that is not a regular file or a folder stands for, in words.
const char* special_file_type(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// Opens `path` for reading, links followed, and gives its status in `info`. Without O_NONBLOCK
// the open of a FIFO waits for a writer, and its reads for data, which may never come: opened so,
// anything but a regular file is refused before a byte is read. A regular file ignores the flag.
// A folder fails with EISDIR; errors start with `what`, a failed open with `open_what`.
std::expected<OwnedHandle, IoError> open_regular_file(const std::filesystem::path& path,
                                                      std::string_view open_what,
                                                      std::string_view what, struct stat& info) {
  OwnedHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const int code = errno;
    // A socket cannot be opened at all, nor a device without its driver, and both fail as a
    // device gone missing does: what the path is tells them apart, for the error only.
    if (code == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode)) {
      return std::unexpected(not_a_regular_file(what, special_file_type(info.st_mode)));
    }
    return std::unexpected(os_error(open_what, code));
  }
  if (::fstat(static_cast<int>(file.get()), &info) != 0) {
    return std::unexpected(os_error(what, errno));
  }
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error(what, EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(not_a_regular_file(what, special_file_type(info.st_mode)));
  }
  return file;
}

// Makes the folder at `path` the user's alone (0700), never through a link, whether or not the
// user may read it. O_PATH needs no access to the folder itself; with O_NOFOLLOW a link there is
// held as a link, never followed, and what is held is what gets the mode, so a link planted
// meanwhile changes nothing. Errors start with `what`.
std::expected<void, IoError> make_private(const std::filesystem::path& path,
                                          const std::string& what) {
  const OwnedHandle held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return std::unexpected(os_error(what, errno));
  const int fd = static_cast<int>(held.get());
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(what, errno));
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(IoError(IoErrorKind::already_exists, what + ": a link, not a folder"));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error(what, ENOTDIR));
  if ((info.st_mode & 07777) == S_IRWXU) return {};
  // fchmod refuses an O_PATH descriptor. A folder the user may read is opened again through the
  // one held ("." leads nowhere else) and changed through that; one the user may not read,
  // through the held descriptor's /proc entry, which leads to the folder it holds rather than
  // looking the name up again.
  const OwnedHandle readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) {
    if (::fchmod(static_cast<int>(readable.get()), S_IRWXU) != 0) {
      return std::unexpected(os_error(what, errno));
    }
    return {};
  }
  if (errno != EACCES) return std::unexpected(os_error(what, errno));
  const std::string held_path = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(held_path.c_str(), S_IRWXU) != 0) return std::unexpected(os_error(what, errno));
  return {};
}

// Makes the folder `path` in `parent` so that it never stands at its name without the user's own
// bits, whatever the umask: made under a temporary name, made the user's alone there, then moved
// to its name by a rename that replaces nothing. A call that finds the folder at its name may
// make its own in it at once. True when it made the folder, false when one came to stand at the
// name meanwhile. Errors name `parent` and carry the OS code.
std::expected<bool, IoError> make_in_place(const std::filesystem::path& parent,
                                           const std::filesystem::path& path,
                                           const std::string& what) {
  const std::filesystem::path folder = parent.empty() ? "." : parent;
  std::string temporary = (folder / ".kav-folder-XXXXXX").native();
  if (::mkdtemp(temporary.data()) == nullptr) {
    return std::unexpected(os_error(what + ": cannot make a folder in " + quoted(folder), errno));
  }
  if (auto mode = make_private(temporary, what); !mode) {
    ::rmdir(temporary.c_str());
    return std::unexpected(mode.error());
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  const int code = errno;
  ::rmdir(temporary.c_str());
  if (code == EEXIST) return false;
  if (code != EINVAL) return std::unexpected(os_error(what, code));
  // A file system that cannot rename without replacing: made at its name, then made private.
  if (::mkdir(path.c_str(), S_IRWXU) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(os_error(what, errno));
  }
  if (auto mode = make_private(path, what); !mode) return std::unexpected(mode.error());
  return true;
}

// Creates the folder at `path`, its missing parents first, each the user's alone. True when it
// created the folder, false when something was there already, which the caller checks. A folder
// already there is left as it is: one that does not let the user make a folder in it fails the
// call, naming it. Links among the parents are followed: those are the caller's own folders.
std::expected<bool, IoError> make_folder(const std::filesystem::path& path,
                                         const std::string& what) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return false;
  // EACCES: a folder above may be one the user cannot search, found and named below.
  if (errno != ENOENT && errno != EACCES) return std::unexpected(os_error(what, errno));
  const std::filesystem::path parent = path.parent_path();
  auto made = make_in_place(parent, path, what);
  if (made || parent.empty() || parent == path) return made;
  if (const auto code = made.error().os_code; code != ENOENT && code != EACCES) return made;
  // The parent is missing, or cannot be searched: made first, or the folder in the way named.
  if (auto above = make_folder(parent, what); !above) return above;
  return make_in_place(parent, path, what);
}

}  // namespace

std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  OwnedHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), errno));
  const int fd = static_cast<int>(file.get());
  auto result = write_all(fd, path, bytes);
  if (result) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(os_error("cannot flush " + quoted(path), errno));
      break;
    }
  }
  result = close_file(std::move(file), path, std::move(result));
  // Left behind, a half-written file would keep a full disk full.
  if (!result) ::unlink(path.c_str());
  return result;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(os_error("cannot create " + quoted(path), errno));
  auto result = write_all(static_cast<int>(file.get()), path, bytes);
  return close_file(std::move(file), path, std::move(result));
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  const OwnedHandle dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error("cannot open " + quoted(folder), errno));
  while (::fsync(static_cast<int>(dir.get())) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(os_error("cannot flush " + quoted(folder), errno));
  }
  return {};
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  struct stat info {};
  const auto file =
      open_regular_file(path, "cannot open " + quoted(path), "cannot read " + quoted(path), info);
  if (!file) return std::unexpected(file.error());
  const int fd = static_cast<int>(file->get());
  return read_bounded(
      static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), max_bytes,
      [&] { return quoted(path); },
      [&](char* at, std::size_t count) -> std::expected<std::size_t, IoError> {
        for (;;) {
          const ssize_t n = ::read(fd, at, count);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) {
            return std::unexpected(os_error("cannot read " + quoted(path), errno));
          }
        }
      },
      true);
}

std::expected<FileTail, IoError> read_file_tail(const std::filesystem::path& path,
                                                std::size_t max_bytes,
                                                std::uint64_t max_file_bytes) {
  const std::string what = "cannot read " + quoted(path);
  struct stat info {};
  const auto file = open_regular_file(path, what, what, info);
  if (!file) return std::unexpected(file.error());
  const int fd = static_cast<int>(file->get());
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  const auto start = file_tail_start(size, max_bytes, max_file_bytes, what);
  if (!start) return std::unexpected(start.error());
  FileTail tail;
  tail.whole = *start == 0;
  tail.bytes.resize(static_cast<std::size_t>(size - *start));
  std::size_t done = 0;
  while (done < tail.bytes.size()) {
    const ssize_t n = ::pread(fd, tail.bytes.data() + done, tail.bytes.size() - done,
                              static_cast<off_t>(*start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(what, errno));
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  tail.bytes.resize(done);
  return tail;
}

std::expected<std::uint64_t, IoError> copy_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                std::uint64_t max_bytes) {
  // By hand rather than through std::filesystem, whose descriptors are not close-on-exec.
  const std::string what = "cannot copy " + quoted(from) + " to " + quoted(to);
  struct stat source {};
  const auto source_file = open_regular_file(from, what, what, source);
  if (!source_file) return std::unexpected(source_file.error());
  const int in = static_cast<int>(source_file->get());
  auto fail = [&](int code) { return std::unexpected(os_error(what, code)); };
  auto too_large = [&] {
    return std::unexpected(IoError(IoErrorKind::invalid_data,
                                   what + ": more than " + std::to_string(max_bytes) + " bytes"));
  };
  // A sparse file can say it is huge without costing its owner any disk; refused before the
  // copy spends any.
  if (static_cast<std::uint64_t>(std::max<off_t>(source.st_size, 0)) > max_bytes) {
    return too_large();
  }
  // Truncating the source itself would lose it.
  struct stat existing {};
  if (::stat(to.c_str(), &existing) == 0 && existing.st_dev == source.st_dev &&
      existing.st_ino == source.st_ino) {
    return fail(EEXIST);
  }
  OwnedHandle target_file(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IWUSR));
  if (!target_file) return fail(errno);
  const int out = static_cast<int>(target_file.get());
  std::uint64_t copied = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // Counted as read: a file that grows while it is copied is no way past the limit.
    if (static_cast<std::uint64_t>(n) > max_bytes - copied) return too_large();
    copied += static_cast<std::uint64_t>(n);
    if (auto written = write_all(out, to, std::string_view(buffer, static_cast<std::size_t>(n)));
        !written) {
      return std::unexpected(written.error());
    }
  }
  // Content only: the source's owner may differ from ours, so its setuid, setgid and sticky
  // bits and its write access for others must not carry over to our copy.
  const mode_t mode = (source.st_mode & S_IXUSR) != 0 ? S_IRWXU : S_IRUSR | S_IWUSR;
  if (::fchmod(out, mode) != 0) return fail(errno);
  if (::close(static_cast<int>(target_file.release())) != 0 && errno != EINTR) return fail(errno);
  return copied;
}

std::expected<void, IoError> create_private_folders(const std::filesystem::path& path) {
  const std::string what = "cannot create " + quoted(path);
  // A trailing separator makes the system follow a link at the last name even when told not to:
  // dropped, so that `link/` is refused as `link` is. "/" stays itself.
  std::string name = path.native();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (auto made = make_folder(name, what); !made) return std::unexpected(made.error());
  // Made the user's alone even when it was there already.
  return make_private(name, what);
}

std::expected<void, IoError> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(os_error("cannot rename " + quoted(from) + " to " + quoted(to), errno));
  }
  return {};
}

bool is_transient_replace_code(int os_code) {
  return os_code == EACCES || os_code == EPERM || os_code == EBUSY;
}

}  // namespace kav::platform
