#include "fs.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>

namespace tesvo {

namespace {

// A path with its terminating zero.
struct CPath {
  char bytes[PATH_BUFFER_SIZE];

  // False when the path does not fit with its zero byte.
  bool assign(std::string_view path) {
    if (path.size() >= sizeof bytes) return false;
    if (!path.empty()) std::memcpy(bytes, path.data(), path.size());  // an empty view may hold no pointer
    bytes[path.size()] = '\0';
    return true;
  }
};

// The buffers the wrappers copy their paths into: static storage, neither the
// heap nor the stack, which may be small. The program is single-threaded, and
// no wrapper calls another while it uses one (the rename uses two).
CPath& pathBuffer(int slot) {
  static CPath buffers[2];
  return buffers[slot];
}

Error openError(int err) {
  switch (err) {
    case EPERM: return Error::AccessDenied;
    case ENOENT: return Error::FileNotFound;
    case EAGAIN: return Error::WouldBlock;
    case ENOMEM: return Error::SystemResources;
    case EACCES: return Error::AccessDenied;
    case EBUSY: return Error::DeviceBusy;
    case EEXIST: return Error::PathAlreadyExists;
    case ENODEV: return Error::NoDevice;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ETXTBSY: return Error::FileBusy;
    case EFBIG: return Error::FileTooBig;
    case ENOSPC: return Error::NoSpaceLeft;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    case EOVERFLOW: return Error::FileTooBig;
    case EOPNOTSUPP: return Error::FileLocksNotSupported;
    default: return Error::Unexpected;
  }
}

// The open without a base has no use for the lock and busy-file names.
Error openPathError(int err) {
  switch (err) {
    case ETXTBSY:
    case EAGAIN:
    case EOPNOTSUPP: return Error::Unexpected;
    default: return openError(err);
  }
}

Error statError(int err) {
  switch (err) {
    case EPERM: return Error::AccessDenied;
    case EACCES: return Error::AccessDenied;
    case ENOENT: return Error::FileNotFound;
    case ENOTDIR: return Error::FileNotFound;
    case ENOMEM: return Error::SystemResources;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    default: return Error::Unexpected;
  }
}

Error statHandleError(int err) {
  switch (err) {
    case EACCES: return Error::AccessDenied;
    case ENOMEM: return Error::SystemResources;
    default: return Error::Unexpected;
  }
}

Error makeDirectoryError(int err) {
  switch (err) {
    case EPERM: return Error::AccessDenied;
    case ENOENT: return Error::FileNotFound;
    case ENOMEM: return Error::SystemResources;
    case EACCES: return Error::AccessDenied;
    case EEXIST: return Error::PathAlreadyExists;
    case ENOTDIR: return Error::NotDir;
    case ENOSPC: return Error::NoSpaceLeft;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EMLINK: return Error::LinkQuotaExceeded;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    case ENOTCONN: return Error::FileNotFound;
    case EDQUOT: return Error::DiskQuota;
    default: return Error::Unexpected;
  }
}

Error readLinkError(int err) {
  switch (err) {
    case EACCES: return Error::AccessDenied;
    case EINVAL: return Error::NotLink;
    case EIO: return Error::FileSystem;
    case ELOOP: return Error::SymLinkLoop;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ENOENT: return Error::FileNotFound;
    case ENOMEM: return Error::SystemResources;
    case ENOTDIR: return Error::NotDir;
    default: return Error::Unexpected;
  }
}

Error readError(int err) {
  switch (err) {
    case EIO: return Error::InputOutput;
    case ENXIO: return Error::Unseekable;
    case EBADF: return Error::NotOpenForReading;
    case EAGAIN: return Error::WouldBlock;
    case ENOMEM: return Error::SystemResources;
    case EISDIR: return Error::IsDir;
    case ESPIPE: return Error::Unseekable;
    case EOVERFLOW: return Error::Unseekable;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case ENOBUFS: return Error::SystemResources;
    case ENOTCONN: return Error::SocketNotConnected;
    case ETIMEDOUT: return Error::ConnectionTimedOut;
    default: return Error::Unexpected;
  }
}

Error writeError(int err) {
  switch (err) {
    case EPERM: return Error::AccessDenied;
    case EIO: return Error::InputOutput;
    case ENXIO: return Error::Unseekable;
    case EBADF: return Error::NotOpenForWriting;
    case EAGAIN: return Error::WouldBlock;
    case EBUSY: return Error::DeviceBusy;
    case EINVAL: return Error::InvalidArgument;
    case EFBIG: return Error::FileTooBig;
    case ENOSPC: return Error::NoSpaceLeft;
    case ESPIPE: return Error::Unseekable;
    case EPIPE: return Error::BrokenPipe;
    case EOVERFLOW: return Error::Unseekable;
    case EDQUOT: return Error::DiskQuota;
    default: return Error::Unexpected;
  }
}

Error renameError(int err) {
  switch (err) {
    case EPERM: return Error::AccessDenied;
    case ENOENT: return Error::FileNotFound;
    case ENOMEM: return Error::SystemResources;
    case EACCES: return Error::AccessDenied;
    case EBUSY: return Error::FileBusy;
    case EEXIST: return Error::PathAlreadyExists;
    case EXDEV: return Error::RenameAcrossMountPoints;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ENOSPC: return Error::NoSpaceLeft;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EMLINK: return Error::LinkQuotaExceeded;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ENOTEMPTY: return Error::PathAlreadyExists;
    case ELOOP: return Error::SymLinkLoop;
    case EDQUOT: return Error::DiskQuota;
    default: return Error::Unexpected;
  }
}

// ENOENT is not here: a directory removed while it is listed counts as ended.
Error listingError(int err) {
  switch (err) {
    case EACCES: return Error::AccessDenied;
    default: return Error::Unexpected;
  }
}

FileStatus statusOf(const struct stat& st) {
  return {kindFromMode(st.st_mode), static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileStatus> statWithFlags(int base, std::string_view path, int flags) {
  CPath& c_path = pathBuffer(0);
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
  struct stat st;
  if (::fstatat(base, c_path.bytes, &st, flags) != 0) return fail(statError(errno));
  return statusOf(st);
}

Error closeError(int err) {
  switch (err) {
    case EIO: return Error::InputOutput;
    case ENOSPC: return Error::NoSpaceLeft;
    case EDQUOT: return Error::DiskQuota;
    default: return Error::Unexpected;
  }
}

Error changeModeError(int err) {
  switch (err) {
    case EPERM: return Error::AccessDenied;
    case EACCES: return Error::AccessDenied;
    case EIO: return Error::InputOutput;
    case EROFS: return Error::ReadOnlyFileSystem;
    case ENOMEM: return Error::SystemResources;
    default: return Error::Unexpected;
  }
}

// The identity of dir/name when it is a symbolic link that leads nowhere: its
// target is missing, the links loop, or the path runs through a non-directory.
// Any other failure of the stat through it (a directory on the way that may not
// be searched, say) leaves open that the target exists: the name counts as taken.
std::optional<FileStatus> danglingLink(int dir, const char* name) {
  struct stat link_status;
  if (::fstatat(dir, name, &link_status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISLNK(link_status.st_mode)) return std::nullopt;
  struct stat target_status;
  if (::fstatat(dir, name, &target_status, 0) == 0) return std::nullopt;
  if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return std::nullopt;
  return statusOf(link_status);
}

// Blocks every signal that can be blocked while it lives. While the names are
// exchanged, the temporary name holds another process's entry: a stopping
// signal's clean-up, which removes that name, must run only once the entry
// is given back or gone.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    held_ = ::sigprocmask(SIG_BLOCK, &all, &saved_) == 0;
  }
  ~SignalsHeld() {
    if (held_) ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
  bool held_;
};

// Whether dir/name is still the link `seen`.
bool isSameLink(int dir, const char* name, const FileStatus& seen) {
  struct stat now;
  return ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode) &&
         static_cast<std::uint64_t>(now.st_dev) == seen.device && static_cast<std::uint64_t>(now.st_ino) == seen.inode;
}

// Commits `from` at `to` where the file system refuses RENAME_NOREPLACE: a hard
// link never replaces an entry (EEXIST), and the first name then goes. Nothing
// where hard links are refused too.
std::optional<Status> linkInPlace(int dir, const char* from, const char* to) {
  if (::linkat(dir, from, dir, to, 0) != 0) {
    int err = errno;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) return std::nullopt;
    return fail(renameError(err));
  }
  // The copy is in place under both names; the temporary one is removed by
  // the caller's clean-up should this fail.
  if (::unlinkat(dir, from, 0) != 0) return fail(Error::Unexpected);
  return Status{};
}

// Puts `from` at `to`, where the dangling link `seen` was found, without the
// window in which an ordinary rename would replace whatever another process put
// there after the check: the names are exchanged, and what came out at `from`
// goes only if it is that same link (a link's text never changes; looked at
// again from its new name, a link to itself would seem to lead somewhere).
// Nothing when the link went before the exchange: the rename is to be tried again.
std::optional<Status> replaceDanglingLink(int dir, const char* from, const char* to, const FileStatus& seen) {
  SignalsHeld held;
  if (::renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0) {
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err != EINVAL) return fail(renameError(err));
    // No exchange on this file system: the ordinary rename replaces the link
    // once it is seen to be that same link, so that a failure leaves it in
    // place. Only the moment between the look and the rename stays open.
    if (!isSameLink(dir, to, seen)) return std::nullopt;
    if (::renameat(dir, from, dir, to) != 0) return fail(renameError(errno));
    return Status{};
  }
  if (isSameLink(dir, from, seen)) {
    if (::unlinkat(dir, from, 0) == 0) return Status{};
    // The link cannot go: put it back, so that the temporary name holds only
    // the copy again and is removed with it.
    ::renameat2(dir, from, dir, to, RENAME_EXCHANGE);
    return fail(Error::Unexpected);
  }
  // Another process took the name after the check: its entry goes back. Should
  // the exchange fail, the ordinary rename puts it back over the copy.
  if (::renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0) ::renameat(dir, from, dir, to);
  return fail(Error::PathAlreadyExists);
}

// Where a getdents64 record keeps its fields.
constexpr size_t RECLEN_OFFSET = offsetof(struct dirent64, d_reclen);
constexpr size_t TYPE_OFFSET = offsetof(struct dirent64, d_type);
constexpr size_t NAME_OFFSET = offsetof(struct dirent64, d_name);

}  // namespace

void UniqueFd::reset(int fd) {
  // close is never retried: on Linux the descriptor is gone even when it reports EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

EntryKind kindFromMode(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return EntryKind::Directory;
    case S_IFREG: return EntryKind::RegularFile;
    case S_IFLNK: return EntryKind::SymbolicLink;
    case S_IFIFO: return EntryKind::NamedPipe;
    case S_IFCHR: return EntryKind::CharacterDevice;
    case S_IFBLK: return EntryKind::BlockDevice;
    case S_IFSOCK: return EntryKind::Socket;
    default: return EntryKind::Unknown;
  }
}

Result<UniqueFd> openAt(int base, std::string_view path, int flags, unsigned mode) {
  CPath& c_path = pathBuffer(0);
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
  int fd = retryOnInterrupt([&] { return ::openat(base, c_path.bytes, flags, mode); });
  if (fd < 0) return fail(openError(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> openDirectory(int base, std::string_view path, DirHandle sort) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (sort == DirHandle::PathOnly ? O_PATH : 0);
  return openAt(base, path, flags, 0);
}

Result<UniqueFd> openMadeDirectory(int base, std::string_view path) {
  return openAt(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH | O_NOFOLLOW, 0);
}

Result<UniqueFd> openFileForReading(int base, std::string_view path) {
  constexpr int READ_FLAGS = O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  // O_NONBLOCK keeps a named pipe put in the file's place from waiting for a writer.
  Result<UniqueFd> file = openAt(base, path, READ_FLAGS | O_NONBLOCK, 0);
  if (file || file.error() != Error::WouldBlock) return file;
  // Of a regular file only a lease gives EWOULDBLOCK: its holder has now been
  // told to let go. Wait for that as any reader would, opening again through a
  // handle on the entry found now, so that nothing put at the name meanwhile
  // (a named pipe, whose open would wait for a writer) is opened instead.
  Result<UniqueFd> entry = openAt(base, path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!entry) return entry;
  Result<FileStatus> status = statHandle(entry->get());
  if (!status || status->kind != EntryKind::RegularFile) return file;
  char reopen[32] = "/proc/self/fd/";
  size_t length = std::strlen(reopen);
  char* end = std::to_chars(reopen + length, reopen + sizeof reopen, entry->get()).ptr;
  // The descriptor's link is followed: it is the entry itself.
  return openAt(CWD, std::string_view(reopen, end), READ_FLAGS & ~O_NOFOLLOW, 0);
}

Result<UniqueFd> openPath(std::string_view path) {
  CPath& c_path = pathBuffer(0);
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
#ifdef SYS_open
  // The open(2) call itself, not glibc's openat-based open(). Raw on purpose:
  // the random-device fallback is told from every other open by its call
  // name, "open" against "openat", in the fault sweep's roles and in the
  // injection tests (open:error=...), which would go quiet on an openat.
  long fd = retryOnInterrupt([&] { return ::syscall(SYS_open, c_path.bytes, O_RDONLY | O_CLOEXEC, 0); });
#else
  // Kernels of newer architectures (arm64, riscv64) have openat only.
  long fd = retryOnInterrupt([&] { return ::openat(AT_FDCWD, c_path.bytes, O_RDONLY | O_CLOEXEC, 0); });
#endif
  if (fd < 0) return fail(openPathError(errno));
  return UniqueFd(static_cast<int>(fd));
}

Result<FileStatus> statAt(int base, std::string_view path) { return statWithFlags(base, path, 0); }

Result<FileStatus> statEntryAt(int base, std::string_view path) {
  return statWithFlags(base, path, AT_SYMLINK_NOFOLLOW);
}

Result<FileStatus> statHandle(int fd) {
  struct stat st;
#ifdef SYS_fstat
  // fstat(2) itself: glibc's fstat() goes through newfstatat. Raw on purpose:
  // the status of an open handle is told from the stats of names by its call
  // name in the fault sweep's roles and the call-order tests (fstat:error=...),
  // and a newfstatat here would be taken for an existence check.
  if (::syscall(SYS_fstat, fd, &st) != 0) return fail(statHandleError(errno));
#else
  if (::fstat(fd, &st) != 0) return fail(statHandleError(errno));
#endif
  return statusOf(st);
}

Result<FileStatus> statDirectoryHandle(int dir) { return statWithFlags(dir, "", AT_EMPTY_PATH); }

Status makeDirectory(int base, std::string_view path) {
  CPath& c_path = pathBuffer(0);
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
  if (::mkdirat(base, c_path.bytes, 0755) != 0) return fail(makeDirectoryError(errno));
  return {};
}

namespace {

// The end of the component before the one that ends at `end`, or 0 for none.
size_t parentEnd(std::string_view path, size_t end) {
  size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string_view::npos) return 0;
  size_t parent_last = path.find_last_not_of('/', slash);
  return parent_last == std::string_view::npos ? 0 : parent_last + 1;
}

// Makes path[0, end) once its parent is made or found, stepping back a
// component for each FileNotFound: a/b/c with nothing there is made a/b/c, a/b,
// a, a/b, a/b/c. False when the walk stops.
bool makeWithParents(int base, std::string_view path, size_t end) {
  std::string_view prefix = head(path, end);
  Status made = makeDirectory(base, prefix);
  if (!made && made.error() == Error::FileNotFound) {
    size_t parent = parentEnd(path, end);
    if (parent == 0 || !makeWithParents(base, path, parent)) return false;
    made = makeDirectory(base, prefix);
  }
  if (made) return true;
  if (made.error() != Error::PathAlreadyExists) return false;
  Result<FileStatus> status = statAt(base, prefix);
  return status && status->kind == EntryKind::Directory;
}

}  // namespace

void makeDirectoryPath(int base, std::string_view path) {
  // Components are the runs of non-'/' bytes; a component's prefix is the path
  // through its last byte, inner runs of '/' kept, trailing ones left out.
  size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return;  // empty, or only '/'
  makeWithParents(base, path, last + 1);
}

Result<size_t> writeSome(int fd, std::string_view bytes, WriteFn write_fn) {
  ssize_t n = retryOnInterrupt([&] { return write_fn(fd, bytes.data(), bytes.size()); });
  if (n < 0) return fail(Error::Unexpected);
  return static_cast<size_t>(n);
}

Result<std::optional<size_t>> getRandom(std::span<std::uint8_t> buffer) {
  // The system call itself, not glibc's getrandom(): newer glibc answers that from a vDSO
  // without entering the kernel, where the fault sweep's injected failures cannot reach it.
  ssize_t n = retryOnInterrupt(
      [&] { return ::syscall(SYS_getrandom, buffer.data(), buffer.size(), 0); });
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == ENOSYS) return std::nullopt;
  return fail(Error::Unexpected);
}

Result<size_t> readSome(int fd, std::span<std::uint8_t> buffer) {
  ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (n < 0) return fail(readError(errno));
  return static_cast<size_t>(n);
}

Result<size_t> readAt(int fd, std::span<char> buffer, std::uint64_t offset) {
  ssize_t n = retryOnInterrupt(
      [&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (n < 0) return fail(readError(errno));
  return static_cast<size_t>(n);
}

Result<size_t> writeAt(int fd, std::span<const char> bytes, std::uint64_t offset, PwriteFn pwrite_fn) {
  ssize_t n = retryOnInterrupt(
      [&] { return pwrite_fn(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
  if (n < 0) return fail(writeError(errno));
  // Taking nothing of a non-empty write would leave a short file to be renamed
  // into place: that is a failure too.
  if (n == 0 && !bytes.empty()) return fail(Error::Unexpected);
  return static_cast<size_t>(n);
}

Status closeWritten(UniqueFd& file) {
  int fd = file.release();
  if (fd >= 0 && ::close(fd) != 0) return fail(closeError(errno));
  return {};
}

Status renameNoReplace(int dir, std::string_view from, std::string_view to) {
  CPath& c_from = pathBuffer(0);
  CPath& c_to = pathBuffer(1);
  if (!c_from.assign(from) || !c_to.assign(to)) return fail(Error::NameTooLong);
  // A dangling link that goes before it can be exchanged leaves the name free:
  // the rename is made again, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::renameat2(dir, c_from.bytes, dir, c_to.bytes, RENAME_NOREPLACE) == 0) return {};
    // Keep the rename's own errno: the link check makes calls of its own.
    int err = errno;
    if (err == EINVAL) {
      // No RENAME_NOREPLACE here (some FUSE and network file systems).
      std::optional<Status> linked = linkInPlace(dir, c_from.bytes, c_to.bytes);
      if (!linked) {
        // Nor hard links: the ordinary rename, which replaces what is there.
        if (::renameat(dir, c_from.bytes, dir, c_to.bytes) == 0) return {};
        return fail(renameError(errno));
      }
      if (*linked || linked->error() != Error::PathAlreadyExists) return *linked;
      err = EEXIST;
    }
    if (err != EEXIST) return fail(renameError(err));
    std::optional<FileStatus> link = danglingLink(dir, c_to.bytes);
    if (!link) return fail(Error::PathAlreadyExists);
    if (std::optional<Status> replaced = replaceDanglingLink(dir, c_from.bytes, c_to.bytes, *link)) return *replaced;
  }
  return fail(Error::PathAlreadyExists);
}

Status changeMode(int fd, unsigned mode) {
  if (::fchmod(fd, mode) != 0) return fail(changeModeError(errno));
  return {};
}

void unlinkAt(int dir, std::string_view name) {
  CPath& c_name = pathBuffer(0);
  if (c_name.assign(name)) ::unlinkat(dir, c_name.bytes, 0);
}

EntryKind kindFromDirentType(unsigned char type) {
  switch (type) {
    case DT_FIFO: return EntryKind::NamedPipe;
    case DT_CHR: return EntryKind::CharacterDevice;
    case DT_DIR: return EntryKind::Directory;
    case DT_BLK: return EntryKind::BlockDevice;
    case DT_REG: return EntryKind::RegularFile;
    case DT_LNK: return EntryKind::SymbolicLink;
    case DT_SOCK: return EntryKind::Socket;
    default: return EntryKind::Unknown;
  }
}

Result<std::optional<DirEntry>> nextEntry(DirListing& it) {
  while (true) {
    while (it.position < it.filled) {
      const unsigned char* record = it.buffer + it.position;
      std::uint16_t record_length;
      std::memcpy(&record_length, record + RECLEN_OFFSET, sizeof record_length);
      it.position += record_length;
      const char* name = reinterpret_cast<const char*>(record + NAME_OFFSET);
      std::string_view name_view(name, ::strnlen(name, record_length - NAME_OFFSET));
      if (name_view == "." || name_view == "..") continue;
      return DirEntry{name_view, kindFromDirentType(record[TYPE_OFFSET])};
    }
    if (it.first_read) {
      // Lists from the start whatever read the handle before. Kept although
      // a fresh handle is at the start already: one call per directory that
      // the call-order tests and the fault sweep (its "rewind" position, whose
      // failure must not matter) count on; its outcome is not looked at.
      ::lseek(it.dir, 0, SEEK_SET);
      it.first_read = false;
    }
    ssize_t n = ::getdents64(it.dir, it.buffer, sizeof it.buffer);
    if (n < 0) {
      if (errno == ENOENT) return std::nullopt;
      return fail(listingError(errno));
    }
    if (n == 0) return std::nullopt;
    it.position = 0;
    it.filled = static_cast<std::uint64_t>(n);
  }
}

Result<size_t> readLinkTarget(const char* path, std::span<char, PATH_BUFFER_SIZE> buffer) {
  ssize_t n = ::readlink(path, buffer.data(), buffer.size());
  if (n < 0) return fail(readLinkError(errno));
  return static_cast<size_t>(n);
}

}  // namespace tesvo
