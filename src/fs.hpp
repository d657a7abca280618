#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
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
  std::uint64_t device;  ///< with inode, tells one file from another
  std::uint64_t inode;
};

/// The sorts of directory handle: a path-only (O_PATH) one serves only as a base,
/// a listing one can also be read with nextEntry.
enum class DirHandle : std::uint8_t { PathOnly, Listing };

/// Runs call() again for as long as it fails with EINTR. The opens, the reads and
/// the writes of this layer do this; mkdirat, the stats and readlink do not.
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

/// Opens a directory as a handle of the given sort. Follows symbolic links. Errors as openAt.
[[nodiscard]] Result<UniqueFd> openDirectory(int base, std::string_view path, DirHandle sort);

/// Opens, as a path-only handle, a directory this run has just made: a symbolic
/// link put in its place is not followed (NotDir or SymLinkLoop). Errors as openAt.
[[nodiscard]] Result<UniqueFd> openMadeDirectory(int base, std::string_view path);

/// Opens a file read-only (O_NOCTTY, close-on-exec) without following a final
/// symbolic link (SymLinkLoop) and without waiting for a named pipe's writer, so
/// that an entry swapped since it was listed is found out by statHandle rather
/// than followed or waited for. A lease on the file is waited out, as by any
/// reader. Errors as openAt.
[[nodiscard]] Result<UniqueFd> openFileForReading(int base, std::string_view path);

/// open(path, O_RDONLY | O_CLOEXEC) without a base, repeated on EINTR. Errors as openAt,
/// except that FileBusy, WouldBlock and FileLocksNotSupported become Unexpected.
[[nodiscard]] Result<UniqueFd> openPath(std::string_view path);

/// Status of base/path, following a final symbolic link. FileNotFound for a missing
/// name, a dangling link or a path through a non-directory; also NameTooLong,
/// AccessDenied, SystemResources, SymLinkLoop, Unexpected.
[[nodiscard]] Result<FileStatus> statAt(int base, std::string_view path);

/// Status of base/path itself, a final symbolic link not followed. Errors as statAt.
[[nodiscard]] Result<FileStatus> statEntryAt(int base, std::string_view path);

/// Status of an open file handle (fstat): AccessDenied, SystemResources, Unexpected.
[[nodiscard]] Result<FileStatus> statHandle(int fd);

/// Status of the directory a handle stands for, path-only handles included
/// (fstatat with an empty path). Errors as statAt.
[[nodiscard]] Result<FileStatus> statDirectoryHandle(int dir);

/// mkdirat(base, path, 0755): NameTooLong, AccessDenied, FileNotFound, SystemResources,
/// PathAlreadyExists, NotDir, NoSpaceLeft, ReadOnlyFileSystem, LinkQuotaExceeded,
/// SymLinkLoop, DiskQuota, Unexpected.
[[nodiscard]] Status makeDirectory(int base, std::string_view path);

/// Makes a directory and every missing parent, each 0755. Stops quietly at the first
/// component it can neither make nor find as a directory; reports nothing.
void makeDirectoryPath(int base, std::string_view path);

/// The write(2) signature: the call writeSome makes; a seam for tests of short
/// and interrupted writes.
using WriteFn = ssize_t (*)(int fd, const void* bytes, size_t count);

/// write_fn(fd, bytes), repeated on EINTR: the number of bytes the kernel took,
/// which can be 0. Any other failure is Unexpected: its one caller, the console,
/// drops the rest of its message whatever the reason.
[[nodiscard]] Result<size_t> writeSome(int fd, std::string_view bytes, WriteFn write_fn = ::write);

/// getrandom(buffer, flags 0), repeated on EINTR: the number of bytes placed,
/// or nothing where the kernel lacks the call (ENOSYS); any other failure is
/// Unexpected.
[[nodiscard]] Result<std::optional<size_t>> getRandom(std::span<std::uint8_t> buffer);

/// read(fd) of up to buffer.size() bytes at the current position, repeated on EINTR:
/// the number of bytes placed (0 at the end). Errors as readAt.
[[nodiscard]] Result<size_t> readSome(int fd, std::span<std::uint8_t> buffer);

/// pread(fd, buffer, offset), repeated on EINTR: the number of bytes placed (0 at the
/// end). InputOutput, Unseekable, NotOpenForReading, WouldBlock, SystemResources,
/// IsDir, ConnectionResetByPeer, SocketNotConnected, ConnectionTimedOut, Unexpected.
[[nodiscard]] Result<size_t> readAt(int fd, std::span<char> buffer, std::uint64_t offset);

/// The pwrite(2) signature: the call writeAt makes; a seam for tests.
using PwriteFn = ssize_t (*)(int fd, const void* bytes, size_t count, off_t offset);

/// pwrite_fn(fd, bytes, offset), repeated on EINTR: the number of bytes the kernel
/// took, at least one. A write that takes nothing of non-empty bytes is Unexpected.
/// AccessDenied, InputOutput, Unseekable, NotOpenForWriting, WouldBlock, DeviceBusy,
/// InvalidArgument, FileTooBig, NoSpaceLeft, BrokenPipe, DiskQuota, Unexpected.
[[nodiscard]] Result<size_t> writeAt(int fd, std::span<const char> bytes, std::uint64_t offset,
                                     PwriteFn pwrite_fn = ::pwrite);

/// Closes a file that was written and gives up the descriptor whatever the outcome
/// (close is never retried). A file system that stores the data only at close
/// reports its failure here: InputOutput, NoSpaceLeft, DiskQuota, Unexpected
/// (EINTR included).
[[nodiscard]] Status closeWritten(UniqueFd& file);

/// Renames dir/from to dir/to without replacing an entry at `to`, with two
/// exceptions. Where the file system lacks RENAME_NOREPLACE (EINVAL) the file
/// gets the name by a hard link, which never replaces either, and loses `from`;
/// only where hard links are refused too (EPERM, EOPNOTSUPP, ENOSYS) is the
/// ordinary rename made. Where `to` is a symbolic link that leads nowhere (its
/// target missing, a loop, a path through a non-directory), the two names are
/// exchanged, with every signal held, and what came out is removed if it is
/// still that link; if anything else took the name meanwhile it is given back
/// and the result is PathAlreadyExists. Without the exchange the ordinary
/// rename replaces the link once it is seen to be the same. A link whose
/// target cannot be examined for another reason counts as taken.
/// The rename's own error: AccessDenied, FileNotFound,
/// SystemResources, FileBusy, PathAlreadyExists, RenameAcrossMountPoints, NotDir,
/// IsDir, NoSpaceLeft, ReadOnlyFileSystem, LinkQuotaExceeded, NameTooLong,
/// SymLinkLoop, DiskQuota, Unexpected.
[[nodiscard]] Status renameNoReplace(int dir, std::string_view from, std::string_view to);

/// unlinkat(dir, name, 0); the outcome is of no interest.
void unlinkAt(int dir, std::string_view name);

/// fchmod(fd, mode): AccessDenied, InputOutput, ReadOnlyFileSystem, SystemResources, Unexpected.
[[nodiscard]] Status changeMode(int fd, unsigned mode);

/// readlink(path) into buffer: the number of bytes placed. AccessDenied, NotLink,
/// FileSystem, SymLinkLoop, NameTooLong, FileNotFound, SystemResources, NotDir, Unexpected.
[[nodiscard]] Result<size_t> readLinkTarget(const char* path, std::span<char, PATH_BUFFER_SIZE> buffer);

/// One entry of a listing; the name points into the listing's buffer, is followed
/// there by a zero byte, and is valid until the next call of nextEntry.
struct DirEntry {
  std::string_view name;
  EntryKind kind;
};

/// The listing of one directory through getdents64, in the order the kernel
/// gives. The handle is borrowed.
struct DirListing {
  explicit DirListing(int dir) : dir(dir) {}

  int dir;
  alignas(8) unsigned char buffer[1024] = {};
  std::uint64_t position = 0;
  std::uint64_t filled = 0;
  bool first_read = true;
};

/// The entry kind named by a getdents64 type byte; Unknown for 0 and unnamed values.
EntryKind kindFromDirentType(unsigned char type);

/// The next entry other than "." and "..", nothing at the end (a directory
/// removed while listed counts as ended), or AccessDenied / Unexpected.
[[nodiscard]] Result<std::optional<DirEntry>> nextEntry(DirListing& it);

}  // namespace tesvo
