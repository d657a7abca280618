#include "fs.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace tesvo {

namespace {

// A path with its terminating zero, in a buffer of its own (no heap).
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

FileStatus statusOf(const struct stat& st) {
  return {kindFromMode(st.st_mode), static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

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
  CPath c_path;
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
  int fd = retryOnInterrupt([&] { return ::openat(base, c_path.bytes, flags, mode); });
  if (fd < 0) return fail(openError(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> openDirectory(int base, std::string_view path, bool listing) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (listing ? 0 : O_PATH);
  return openAt(base, path, flags, 0);
}

Result<UniqueFd> openFileForReading(int base, std::string_view path) {
  return openAt(base, path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
}

Result<UniqueFd> openPath(std::string_view path) {
  CPath c_path;
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
  // The open(2) call itself, not glibc's openat-based open().
  long fd = retryOnInterrupt([&] { return ::syscall(SYS_open, c_path.bytes, O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return fail(openPathError(errno));
  return UniqueFd(static_cast<int>(fd));
}

Result<FileStatus> statAt(int base, std::string_view path) {
  CPath c_path;
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
  struct stat st;
  if (::fstatat(base, c_path.bytes, &st, 0) != 0) return fail(statError(errno));
  return statusOf(st);
}

Result<FileStatus> statHandle(int fd) {
  struct stat st;
  // fstat(2) itself: glibc's fstat() goes through newfstatat.
  if (::syscall(SYS_fstat, fd, &st) != 0) return fail(statHandleError(errno));
  return statusOf(st);
}

Status makeDirectory(int base, std::string_view path) {
  CPath c_path;
  if (!c_path.assign(path)) return fail(Error::NameTooLong);
  if (::mkdirat(base, c_path.bytes, 0755) != 0) return fail(makeDirectoryError(errno));
  return {};
}

void makeDirectoryPath(int base, std::string_view path) {
  // Components are the runs of non-'/' bytes; a component's prefix is the path
  // through its last byte, inner runs of '/' kept. Walk back from the full path
  // until a directory is made or found, then forward making the rest.
  auto componentEnds = [&](size_t end) { return end == path.size() || path[end] == '/'; };
  size_t last_end = path.find_last_not_of('/');
  if (last_end == std::string_view::npos) return;  // empty, or only '/'
  size_t end = last_end + 1;                       // prefix = path[0, end)

  auto previousEnd = [&](size_t from) -> size_t {
    // The end of the component before the one ending at `from`, or 0 for none.
    size_t start = path.find_last_of('/', from - 1);
    if (start == std::string_view::npos) return 0;
    size_t prev = path.find_last_not_of('/', start);
    return prev == std::string_view::npos ? 0 : prev + 1;
  };
  auto nextEnd = [&](size_t from) -> size_t {
    size_t start = path.find_first_not_of('/', from);
    if (start == std::string_view::npos || start > last_end) return 0;
    size_t stop = start;
    while (!componentEnds(stop)) ++stop;
    return stop;
  };

  while (true) {
    std::string_view prefix = head(path, end);
    Status made = makeDirectory(base, prefix);
    if (made || made.error() == Error::PathAlreadyExists) {
      if (!made) {
        Result<FileStatus> status = statAt(base, prefix);
        if (!status || status->kind != EntryKind::Directory) return;
      }
      end = nextEnd(end);
      if (end == 0) return;
    } else if (made.error() == Error::FileNotFound) {
      end = previousEnd(end);
      if (end == 0) return;
    } else {
      return;
    }
  }
}

void closeHandle(UniqueFd& handle) { handle.reset(); }

Result<size_t> readLinkTarget(const char* path, std::span<char, PATH_BUFFER_SIZE> buffer) {
  ssize_t n = ::readlink(path, buffer.data(), buffer.size());
  if (n < 0) return fail(readLinkError(errno));
  return static_cast<size_t>(n);
}

}  // namespace tesvo
