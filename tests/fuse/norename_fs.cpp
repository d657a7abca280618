// A FUSE file system that passes every call through to a backing directory
// except that it refuses rename flags (RENAME_NOREPLACE, RENAME_EXCHANGE) with
// EINVAL, as some FUSE and network file systems do.
//
//   norename_fs BACKING MOUNTPOINT [FUSE options...]
//
// Runs in the foreground, single-threaded, until the mount point is unmounted.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Opened once by main before fuse_main starts. The handlers that take a path resolve it relative
// to this descriptor, so they do not depend on the working directory.
int backing = -1;

// The path below the backing directory: "." for the root.
std::string below(const char* path) { return path[1] == '\0' ? std::string(".") : std::string(path + 1); }

// FUSE handlers report failure as a negative errno, while system calls return -1. Use this
// directly on the call, before anything else can change errno.
int result(int r) { return r < 0 ? -errno : 0; }

// With an open file the descriptor is asked, which works even after its name is gone. By path, a
// symbolic link is described itself, since the kernel follows links on its own.
int getattrOp(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::fstatat(backing, below(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int readlinkOp(const char* path, char* buf, size_t size) {
  // readlinkat adds no terminator, so one byte is held back for it and a longer target is cut.
  // FUSE wants 0 for success here, not the length.
  ssize_t n = ::readlinkat(backing, below(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

// The offset is ignored: each call lists the directory from the start, and passing offset 0 to
// filler tells libfuse that the listing is handed over in one go.
int readdirOp(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
  int fd = ::openat(backing, below(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return -errno;
  }
  while (dirent* entry = ::readdir(dir)) {
    struct stat st = {};
    st.st_ino = entry->d_ino;
    // Only the type bits are filled in, for example 0040000 for a directory; permissions come from
    // getattrOp.
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (filler(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int mkdirOp(const char* path, mode_t mode) { return result(::mkdirat(backing, below(path).c_str(), mode)); }
int unlinkOp(const char* path) { return result(::unlinkat(backing, below(path).c_str(), 0)); }
int rmdirOp(const char* path) { return result(::unlinkat(backing, below(path).c_str(), AT_REMOVEDIR)); }
// The target is stored as given, without below(): it is text to be read relative to the link's
// place in the mount, not a path for this program to resolve.
int symlinkOp(const char* target, const char* path) {
  return result(::symlinkat(target, backing, below(path).c_str()));
}

int renameOp(const char* from, const char* to, unsigned int flags) {
  // Refused before the backing directory is touched, so both names stay as they were. A rename
  // without flags goes on and replaces an existing destination as usual.
  if (flags != 0) return -EINVAL;
  return result(::renameat(backing, below(from).c_str(), backing, below(to).c_str()));
}

int linkOp(const char* from, const char* to) {
  // linkat fails with EEXIST if the new name is taken, and that error reaches the caller. Flag 0
  // links a symbolic link itself rather than its target.
  return result(::linkat(backing, below(from).c_str(), backing, below(to).c_str(), 0));
}

int chmodOp(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::fchmodat(backing, below(path).c_str(), mode, 0));
}

int chownOp(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return result(::fchownat(backing, below(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int truncateOp(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  // There is no truncate call relative to a directory descriptor, so the path form opens the file
  // for writing just for this.
  int fd = ::openat(backing, below(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The error is taken before the close, which could overwrite errno.
  int r = result(::ftruncate(fd, size));
  ::close(fd);
  return r;
}

int utimensOp(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), tv));
  return result(::utimensat(backing, below(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int openOp(const char* path, fuse_file_info* fi) {
  int fd = ::openat(backing, below(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  // The descriptor travels in fh to the read, write and attribute handlers, and stays open until
  // releaseOp closes it.
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int createOp(const char* path, mode_t mode, fuse_file_info* fi) {
  // O_CREAT makes the mode argument count. An O_EXCL in the flags is passed on, so an existing
  // name still gives EEXIST.
  int fd = ::openat(backing, below(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int readOp(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  // pread uses the offset FUSE supplies, so the descriptor's own position plays no part. At the
  // end of the file the count is short or 0, which is not an error.
  ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int writeOp(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

// FUSE calls this once per open file, after its last user has closed it, so fh must not be used
// afterwards.
int releaseOp(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }
int statfsOp(const char*, struct statvfs* st) { return result(::fstatvfs(backing, st)); }
int accessOp(const char* path, int mode) { return result(::faccessat(backing, below(path).c_str(), mode, 0)); }

void* initOp(fuse_conn_info*, fuse_config* config) {
  // Attributes and names straight from the backing directory, never cached.
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  // A name once found missing is looked up again, so a file made a moment later is seen.
  config->negative_timeout = 0;
  return nullptr;
}

}  // namespace

// Leaves with 2 for bad usage and 1 if the backing directory cannot be opened; otherwise the
// status is that of fuse_main.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [FUSE options...]\n", argv[0]);
    return 2;
  }
  backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  ::umask(0);  // the kernel has applied the caller's umask already
  // Zeroed first, so an operation not assigned below, such as fsync, is null and has no handler
  // here.
  fuse_operations ops = {};
  ops.getattr = getattrOp;
  ops.readlink = readlinkOp;
  ops.mkdir = mkdirOp;
  ops.unlink = unlinkOp;
  ops.rmdir = rmdirOp;
  ops.symlink = symlinkOp;
  ops.rename = renameOp;
  ops.link = linkOp;
  ops.chmod = chmodOp;
  ops.chown = chownOp;
  ops.truncate = truncateOp;
  ops.open = openOp;
  ops.read = readOp;
  ops.write = writeOp;
  ops.statfs = statfsOp;
  ops.release = releaseOp;
  ops.readdir = readdirOp;
  ops.init = initOp;
  ops.access = accessOp;
  ops.create = createOp;
  ops.utimens = utimensOp;
  // BACKING is left out, since fuse_main would take it for the mount point. With -f the process
  // does not fork into the background, so the pid its parent knows stays the right one to signal
  // and wait for; -s handles one request at a time.
  std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s")};
  // For example, "norename_fs B M -o ro" becomes "norename_fs M -f -s -o ro".
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
