#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "bytes.hpp"
#include "error.hpp"

namespace tesvo {

/// The working directory as a base for relative operations: never opened, never closed.
inline constexpr int CWD = AT_FDCWD;

/// Paths of this many bytes or more give NameTooLong without a system call.
inline constexpr size_t PATH_BUFFER_SIZE = 4096;

/// Owns one open descriptor and closes it when it goes; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  /// Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the current descriptor (if any; never retried) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class EntryKind : std::uint8_t {
  Directory,
  RegularFile,
  SymbolicLink,
  NamedPipe,
  CharacterDevice,
  BlockDevice,
  Socket,
  Unknown,
};

/// The kind named by the type bits of a mode; Unknown for any other value.
EntryKind kindFromMode(std::uint32_t mode);

struct FileStatus {
  EntryKind kind;
  std::uint32_t mode;  ///< st_mode as the kernel gives it, type bits included
  std::uint64_t size;
};

/// Runs call() again for as long as it fails with EINTR; only the opens do this.
template <class Call>
auto retryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

/// openat(base, path, flags, mode), repeated on EINTR, errno named by the open table:
/// NameTooLong, AccessDenied, FileNotFound, WouldBlock, SystemResources, DeviceBusy,
/// PathAlreadyExists, NoDevice, NotDir, IsDir, SystemFdQuotaExceeded,
/// ProcessFdQuotaExceeded, FileBusy, FileTooBig, NoSpaceLeft, SymLinkLoop,
/// FileLocksNotSupported, Unexpected.
[[nodiscard]] Result<UniqueFd> openAt(int base, std::string_view path, int flags, unsigned mode);

/// Opens a directory: a listing handle, or a path-only (O_PATH) one that serves only
/// as a base. Follows symbolic links. Errors as openAt.
[[nodiscard]] Result<UniqueFd> openDirectory(int base, std::string_view path, bool listing);

/// Opens a file read-only (O_NOCTTY, close-on-exec). Errors as openAt.
[[nodiscard]] Result<UniqueFd> openFileForReading(int base, std::string_view path);

/// open(path, O_RDONLY | O_CLOEXEC) without a base, repeated on EINTR. Errors as openAt,
/// except that FileBusy, WouldBlock and FileLocksNotSupported become Unexpected.
[[nodiscard]] Result<UniqueFd> openPath(std::string_view path);

/// Status of base/path, following a final symbolic link. FileNotFound for a missing
/// name, a dangling link or a path through a non-directory; also NameTooLong,
/// AccessDenied, SystemResources, SymLinkLoop, Unexpected.
[[nodiscard]] Result<FileStatus> statAt(int base, std::string_view path);

/// Status of an open handle: AccessDenied, SystemResources, Unexpected.
[[nodiscard]] Result<FileStatus> statHandle(int fd);

/// mkdirat(base, path, 0755): NameTooLong, AccessDenied, FileNotFound, SystemResources,
/// PathAlreadyExists, NotDir, NoSpaceLeft, ReadOnlyFileSystem, LinkQuotaExceeded,
/// SymLinkLoop, DiskQuota, Unexpected.
[[nodiscard]] Status makeDirectory(int base, std::string_view path);

/// Makes a directory and every missing parent, each 0755. Stops quietly at the first
/// component it can neither make nor find as a directory; reports nothing.
void makeDirectoryPath(int base, std::string_view path);

/// Closes a handle; the outcome is of no interest.
void closeHandle(UniqueFd& handle);

/// readlink(path) into buffer: the number of bytes placed. AccessDenied, NotLink,
/// FileSystem, SymLinkLoop, NameTooLong, FileNotFound, SystemResources, NotDir, Unexpected.
[[nodiscard]] Result<size_t> readLinkTarget(const char* path, std::span<char, PATH_BUFFER_SIZE> buffer);

}  // namespace tesvo
