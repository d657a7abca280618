#include "generate/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "generate/random.hpp"

namespace tesvo {

namespace {

constexpr size_t COPY_BUFFER_SIZE = 32768;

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

// True when dest_dir/name is a symbolic link that leads nowhere (missing
// target or a loop): such a link does not count as an existing entry.
bool isDanglingLink(int dest_dir, const char* name) {
  struct stat link_status;
  if (::fstatat(dest_dir, name, &link_status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(link_status.st_mode)) return false;
  struct stat target_status;
  return ::fstatat(dest_dir, name, &target_status, 0) != 0;
}

}  // namespace

std::array<char, TEMP_NAME_LENGTH> encodeTempName(std::span<const std::uint8_t, 12> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<char, TEMP_NAME_LENGTH> name;
  for (size_t group = 0; group < 4; ++group) {
    std::uint32_t bits = std::uint32_t{bytes[3 * group]} << 16 | std::uint32_t{bytes[3 * group + 1]} << 8 |
                         std::uint32_t{bytes[3 * group + 2]};
    for (size_t i = 0; i < 4; ++i) name[4 * group + i] = ALPHABET[(bits >> (18 - 6 * i)) & 63];
  }
  return name;
}

Result<TempFile> createTempFile(int dest_dir, std::string_view dest_name, unsigned mode) {
  TempFile temp;
  temp.dest_name = dest_name;
  temp.dest_dir = dest_dir;
  while (true) {
    std::uint8_t random[12];
    randomBytes(random);
    std::array<char, TEMP_NAME_LENGTH> name = encodeTempName(random);
    std::string_view name_view(name.data(), name.size());
    Result<UniqueFd> file =
        openAt(dest_dir, name_view, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
    if (!file) {
      if (file.error() == Error::PathAlreadyExists) continue;
      return fail(file.error());
    }
    std::copy(name.begin(), name.end(), temp.temp_name);
    temp.file = std::move(*file);
    temp.open = true;
    temp.exists = true;
    return temp;
  }
}

Status commitTempFile(TempFile& temp) {
  if (temp.open) {
    temp.file.reset();
    temp.open = false;
  }
  // The final name must not replace what another process made since the
  // existence check. Without the flag (EINVAL on file systems that lack it) and
  // over a dangling link, the ordinary rename does the job.
  char final_name[PATH_BUFFER_SIZE];
  if (temp.dest_name.size() >= sizeof final_name) return fail(Error::NameTooLong);
  std::copy(temp.dest_name.begin(), temp.dest_name.end(), final_name);
  final_name[temp.dest_name.size()] = '\0';

  if (::renameat2(temp.dest_dir, temp.temp_name, temp.dest_dir, final_name, RENAME_NOREPLACE) != 0) {
    // Keep the rename's own errno: the link check makes calls of its own.
    int err = errno;
    if (err == EINVAL || (err == EEXIST && isDanglingLink(temp.dest_dir, final_name))) {
      err = ::renameat(temp.dest_dir, temp.temp_name, temp.dest_dir, final_name) == 0 ? 0 : errno;
    }
    if (err != 0) return fail(renameError(err));
  }
  temp.exists = false;
  return {};
}

void discardTempFile(TempFile& temp) {
  if (temp.open) {
    temp.file.reset();
    temp.open = false;
  }
  if (temp.exists) {
    ::unlinkat(temp.dest_dir, temp.temp_name, 0);
    temp.exists = false;
  }
}

Status copyOneFile(int src_dir, std::string_view src_name, int dest_dir, std::string_view dest_name,
                   PwriteFn pwrite_fn) {
  Result<UniqueFd> source = openFileForReading(src_dir, src_name);
  if (!source) return fail(source.error());
  Result<FileStatus> status = statHandle(source->get());
  if (!status) return fail(status.error());
  Result<TempFile> temp = createTempFile(dest_dir, dest_name, status->mode);
  if (!temp) return fail(temp.error());

  char buffer[COPY_BUFFER_SIZE];
  off_t offset = 0;
  while (true) {
    ssize_t got = retryOnInterrupt([&] { return ::pread(source->get(), buffer, sizeof buffer, offset); });
    if (got < 0) {
      Error error = readError(errno);
      discardTempFile(*temp);
      return fail(error);
    }
    if (got == 0) break;
    ssize_t put = retryOnInterrupt(
        [&] { return pwrite_fn(temp->file.get(), buffer, static_cast<size_t>(got), offset); });
    if (put <= 0) {
      // Accepting nothing of a non-empty write would leave a truncated file
      // to be renamed into place: that is a failure too.
      Error error = put < 0 ? writeError(errno) : Error::Unexpected;
      discardTempFile(*temp);
      return fail(error);
    }
    offset += put;
    if (static_cast<std::uint64_t>(put) == status->size) break;
  }
  Status committed = commitTempFile(*temp);
  discardTempFile(*temp);
  return committed;
}

}  // namespace tesvo
