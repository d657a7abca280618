// The file-system layer against the real kernel. Results are checked by calling the
// operations directly; the system calls themselves (which are made, which are not,
// which are repeated) are watched with strace, either on this test executable run
// again as a probe or on the built binary, where the error names reach the screen.

#include "fs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/fs_probe.hpp"
#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs.hpp"
#include "support/trace.hpp"
#include "support/tree.hpp"

namespace tesvo {
namespace {

using test::build;
using test::Call;
using test::inChild;
using test::listTree;
using test::makeDirs;
using test::makeSymlink;
using test::modeOf;
using test::Node;
using test::openListing;
using test::Prefix;
using test::printable;
using test::probe;
using test::ProbeRun;
using test::TempDir;
using test::TmpfsMount;
using test::Traced;
using test::writeFile;

// Paths at the limit: 4095 bytes fit the 4096-byte buffer with their zero byte, 4096 do
// not. Made of short components so that the kernel, not the component length, decides.
const std::string PATH_4095 = [] {
  // Adds up to 2047 * 2 + 1 = 4095 bytes: the loop writes 4094 and the last "p" brings the odd
  // one. Since "p" is a single-letter name, one regular file called "p" is enough to stop the
  // kernel at the first component.
  std::string p;
  for (int i = 0; i < 2047; ++i) p += "p/";
  return p + "p";
}();
const std::string PATH_4096 = [] {
  // The same 4094 bytes, but the last component is "pp", which makes 4096 and keeps every
  // component far below the kernel's limit on a single name.
  std::string p;
  for (int i = 0; i < 2047; ++i) p += "p/";
  return p + "pp";
}();

// Flattens a result to one string so that a table can hold success and failure in the same column.
// The value itself is dropped, so a test that needs it must look at the result separately.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : std::string(errorName(result.error()));
}

// Used both to compare a whole call sequence in one assertion and to print the sequence when a
// count is wrong.
std::vector<std::string> texts(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.text());
  return out;
}

// "openat:error=EINTR:when=5..7" for `times` calls from calls[index] on.
std::string injection(const std::vector<Call>& calls, size_t index, const std::string& error, int times) {
  // strace counts calls of the named system call, not positions in the trace, so the index has to
  // be converted first. With n = 5 and times = 3 the range is 5..7; a single failure gets a plain
  // number without a range.
  int n = test::whenOf(calls, index);
  std::string when = std::to_string(n);
  if (times > 1) when += ".." + std::to_string(n + times - 1);
  return calls[index].name + ":error=" + error + ":when=" + when;
}

// An O_PATH descriptor of a test directory, closed when it goes.
struct Base {
  // O_PATH is enough for a base that is only used to resolve relative names. The check is an
  // EXPECT because a fatal gtest assertion returns from its function and cannot be used in a
  // constructor, so after a failed open the test goes on with fd -1.
  explicit Base(const std::string& path) : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd, 0) << path;
  }
  ~Base() { ::close(fd); }
  int fd;
};

// ---------------------------------------------------------------------------------
// Path length limit.

// Every operation that takes a path hands a 4095-byte path to the kernel (one call,
// with exactly that path) and refuses a 4096-byte one without any call at all.
TEST(FsPathLimit, FullBufferReachesKernelOneMoreByteMakesNoCall) {
  // One row per probe operation, with the system call it must end in and the line the probe prints
  // at either length.
  struct Case {
    const char* op;
    const char* syscall;
    const char* at_4095;  // the kernel's answer; "p" is a regular file
    const char* at_4096;
  };
  // The kernel meets the regular file "p" as the first component and answers ENOTDIR. The stat row
  // shows that errno as FileNotFound, because its table reads it as absence. The mkdir-path rows
  // print "ok" at both lengths, since that operation does not pass on the failure; only the call
  // count tells the two lengths apart.
  const Case cases[] = {
      {"open-path-only", "openat", "error NotDir", "error NameTooLong"},
      {"open-listing", "openat", "error NotDir", "error NameTooLong"},
      {"open-file", "openat", "error NotDir", "error NameTooLong"},
      {"open-nobase", "open", "error NotDir", "error NameTooLong"},
      {"stat", "newfstatat", "error FileNotFound", "error NameTooLong"},
      {"mkdir", "mkdirat", "error NotDir", "error NameTooLong"},
      {"mkdir-path", "mkdirat", "ok", "ok"},
  };
  ASSERT_EQ(PATH_4095.size(), 4095u);
  ASSERT_EQ(PATH_4096.size(), 4096u);
  TempDir dir;
  writeFile(dir / "p", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The window holds just the calls made by the operation itself, so startup calls of the probe
    // cannot disturb the counts below.
    ProbeRun fits = probe(c.op, PATH_4095, dir.path());
    EXPECT_EQ(fits.out, std::string(c.at_4095) + "\n");
    // Fatal, because the next two lines index window[0].
    ASSERT_EQ(fits.window.size(), 1u) << ::testing::PrintToString(texts(fits.window));
    EXPECT_EQ(fits.window[0].name, c.syscall);
    EXPECT_EQ(fits.window[0].path(), PATH_4095);

    ProbeRun too_long = probe(c.op, PATH_4096, dir.path());
    EXPECT_EQ(too_long.out, std::string(c.at_4096) + "\n");
    // An empty window proves that the length is checked before the kernel is asked. The printed
    // name alone would not, as the kernel can also answer ENAMETOOLONG.
    EXPECT_TRUE(too_long.window.empty()) << ::testing::PrintToString(texts(too_long.window));
  }
}

// ---------------------------------------------------------------------------------
// openDirectory.

// What a handle from openDirectory turns out to be: "ok" when it refers to want, with the
// flags of its sort, close-on-exec, listable only as a listing, and closed by reset().
std::string handleOutcome(int base, const std::string& path, bool listing, const struct stat& want) {
  // The findings come back as text instead of assertions, so the caller can compare a success, an
  // error name or a wrong property with one expected string.
  Result<UniqueFd> handle = openDirectory(base, path, listing ? DirHandle::Listing : DirHandle::PathOnly);
  if (!handle) return std::string(errorName(handle.error()));
  int fd = handle->get();
  struct stat st{};
  // Device and inode together identify the directory, whatever path or link led to it.
  if (::fstat(fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) return "wrong directory";
  int flags = ::fcntl(fd, F_GETFL);
  // The masked O_PATH bit must be present for a path-only handle and absent for a listing; the
  // access mode reads as O_RDONLY for both.
  if ((flags & O_PATH) != (listing ? 0 : O_PATH) || (flags & O_ACCMODE) != O_RDONLY) return "wrong flags";
  if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) return "not close-on-exec";
  // The raw call shows what the descriptor itself allows. An ordinary directory returns at least
  // "." and "..", so a listing must give more than 0 bytes even when the directory is empty, while
  // a path-only descriptor must fail with EBADF.
  char entries[1024];
  long n = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
  if (listing ? n <= 0 : (n != -1 || errno != EBADF)) return "wrong listing behaviour";
  // The number was saved in fd beforehand because the handle forgets it on reset. Nothing opens a
  // descriptor in between, so a failing F_GETFD on the old number means that it was really closed.
  handle->reset();
  if (handle->get() != -1 || ::fcntl(fd, F_GETFD) != -1) return "not closed";
  return "ok";
}

// Both sorts of handle, as nobody: a path-only open needs search permission on the way
// but no read permission on the directory; a listing open needs both.
TEST(FsOpenDirectory, PathOnlyAndListingHandlesAsNobody) {
  if (std::string why = test::rootMissing("run tesvo as nobody through setpriv"); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  makeDirs(dir / "dir");
  // The mode set on the next line leaves others with search permission only. It is set after
  // "inner" is made, and nobody, being neither owner nor group, gets just the last digit.
  makeDirs(dir / "noread/inner");
  ::chmod((dir / "noread").c_str(), 0311);
  // Mode 0700 gives nobody no search permission, so even a path-only open of "inner" is refused on
  // the way, although "inner" itself is not restricted.
  makeDirs(dir / "nosearch/inner");
  ::chmod((dir / "nosearch").c_str(), 0700);
  writeFile(dir / "file", "x");
  makeSymlink("dir", dir / "todir");
  makeSymlink("missing", dir / "dangling");
  makeSymlink("loop", dir / "loop");

  struct Case {
    std::string path;
    std::string path_only;
    std::string listing;
    std::string opens;  // the directory an "ok" handle must refer to
  };
  // The "noread" row separates the two sorts of handle: same path, same user, but only the listing
  // is refused. One level further down both succeed, because passing through a directory needs
  // search permission and not read permission.
  const Case cases[] = {
      {"dir", "ok", "ok", dir / "dir"},
      {"noread", "ok", "AccessDenied", dir / "noread"},
      {"noread/inner", "ok", "ok", dir / "noread/inner"},
      {"nosearch/inner", "AccessDenied", "AccessDenied", ""},
      {"todir", "ok", "ok", dir / "dir"},
      {"/", "ok", "ok", "/"},  // an absolute path ignores the base
      {"file", "NotDir", "NotDir", ""},
      {"dangling", "FileNotFound", "FileNotFound", ""},
      {"loop", "SymLinkLoop", "SymLinkLoop", ""},
      {"", "FileNotFound", "FileNotFound", ""},
  };
  // Opened before the child changes user, so the lookup of the base path itself does not depend on
  // what nobody may search.
  Base base(dir.path());
  for (const Case& c : cases) {
    // Taken in the parent, before privileges are dropped. It stays zeroed for rows without an
    // "ok", where handleOutcome returns the error name before reading it.
    struct stat want{};
    if (!c.opens.empty()) {
      ASSERT_EQ(::stat(c.opens.c_str(), &want), 0) << c.opens;
    }
    for (bool listing : {false, true}) {
      SCOPED_TRACE("'" + c.path + (listing ? "' listing" : "' path-only"));
      // The change of user has to happen in a child, since the parent still needs its own rights
      // for the following rows and for cleaning up.
      inChild({.as_nobody = true}, [&] {
        EXPECT_EQ(handleOutcome(base.fd, c.path, listing, want), listing ? c.listing : c.path_only);
      });
    }
  }
}

// The file opens share the open table; the open without a base is relative to the
// working directory and is close-on-exec.
TEST(FsOpenFile, ReadingOpensAndTheOpenWithoutBase) {
  TempDir dir;
  writeFile(dir / "file", "abc");
  makeSymlink("missing", dir / "dangling");
  Base base(dir.path());

  Result<UniqueFd> file = openFileForReading(base.fd, "file");
  ASSERT_TRUE(file) << outcome(file);
  char buf[8];
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 3);
  // O_PATH is part of the mask so that a path-only descriptor, whose access mode also reads as
  // O_RDONLY, would not pass.
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & (O_ACCMODE | O_PATH), O_RDONLY);
  EXPECT_TRUE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
  // A final link is not followed, whether or not it leads anywhere.
  EXPECT_EQ(outcome(openFileForReading(base.fd, "dangling")), "SymLinkLoop");
  EXPECT_EQ(outcome(openFileForReading(base.fd, "file/x")), "NotDir");
  EXPECT_EQ(outcome(openFileForReading(base.fd, "")), "FileNotFound");

  Result<UniqueFd> absolute = openPath(dir / "file");
  ASSERT_TRUE(absolute) << outcome(absolute);
  EXPECT_EQ(::read(absolute->get(), buf, sizeof buf), 3);
  EXPECT_TRUE(::fcntl(absolute->get(), F_GETFD) & FD_CLOEXEC);
  // Unlike openFileForReading, openPath follows a final link. The same dangling link therefore
  // fails for its missing target here and as SymLinkLoop above.
  EXPECT_EQ(outcome(openPath(dir / "dangling")), "FileNotFound");
  EXPECT_EQ(outcome(openPath("")), "FileNotFound");
}

// ---------------------------------------------------------------------------------
// makeDirectory.

TEST(FsMakeDirectory, OutcomesByWhatHoldsTheName) {
  TempDir dir;
  makeDirs(dir / "dir");
  writeFile(dir / "file", "");
  makeSymlink("missing", dir / "dangling");
  makeSymlink("loop", dir / "loop");
  struct Case {
    const char* path;
    const char* expect;
  };
  // mkdir does not follow a link in the last position, so the dangling link counts as an occupied
  // name. Links before the last component are followed, which is why "loop/x" ends in SymLinkLoop.
  const Case cases[] = {
      {"new", "ok"},
      {"dir", "PathAlreadyExists"},
      {"file", "PathAlreadyExists"},
      {"dangling", "PathAlreadyExists"},
      {"missing/x", "FileNotFound"},
      {"file/x", "NotDir"},
      {"loop/x", "SymLinkLoop"},
      {"", "FileNotFound"},
  };
  Base base(dir.path());
  for (const Case& c : cases) EXPECT_EQ(outcome(makeDirectory(base.fd, c.path)), c.expect) << c.path;
  EXPECT_TRUE(S_ISDIR(modeOf(dir / "new")));
  // The dangling link is left as it was; nothing is made at its target.
  EXPECT_TRUE(S_ISLNK(modeOf(dir / "dangling")));
  // Guards against a directory being created through the link, which the returned name alone would
  // not reveal.
  EXPECT_FALSE(test::exists(dir / "missing"));
}

TEST(FsMakeDirectory, ModeIs0755LessTheUmask) {
  // The masks give 0755, 0755, 0750 and 0 in turn. The last one shows that the mode is not
  // repaired afterwards with a chmod.
  for (mode_t mask : {000, 022, 027, 0777}) {
    TempDir dir;
    Base base(dir.path());
    // The umask belongs to the whole process, so it is changed in a child and the parent's setting
    // stays as it was.
    inChild({.umask = mask}, [&] { EXPECT_EQ(outcome(makeDirectory(base.fd, "d")), "ok"); });
    EXPECT_EQ(modeOf(dir / "d"), S_IFDIR | (0755 & ~mask)) << std::oct << mask;
  }
}

TEST(FsMakeDirectory, ReadOnlyAndFullFileSystems) {
  if (std::string why = test::rootMissing("mount a tmpfs"); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  {
    // The base is declared after the mount and so is destroyed first. The order matters, because
    // an open descriptor on a file system keeps it busy when it is to be unmounted.
    TmpfsMount read_only(dir / "mnt-ro", "size=64k", MS_RDONLY);
    ASSERT_TRUE(read_only.mounted()) << read_only.failure();
    Base base(dir / "mnt-ro");
    EXPECT_EQ(outcome(makeDirectory(base.fd, "d")), "ReadOnlyFileSystem");
  }
  {
    // Two inodes: the root and one more.
    TmpfsMount tiny(dir / "mnt-full", "size=64k,nr_inodes=2");
    ASSERT_TRUE(tiny.mounted()) << tiny.failure();
    Base base(dir / "mnt-full");
    // Uses up the second and last inode, so the next directory fails for want of an inode although
    // the 64k of space is not used up.
    EXPECT_EQ(outcome(makeDirectory(base.fd, "first")), "ok");
    EXPECT_EQ(outcome(makeDirectory(base.fd, "second")), "NoSpaceLeft");
  }
}

// ---------------------------------------------------------------------------------
// statAt and statHandle.

TEST(FsStat, RecordsOfEachKindAndWhatReadsAsAbsent) {
  TempDir dir;
  // The permission bits differ from entry to entry, so a record that belongs to another entry
  // shows up in the mode as well as in the kind.
  writeFile(dir / "file", "hello", 0640);
  makeDirs(dir / "dir", 0750);
  // mkfifo applies the umask to its mode, so the chmod on the next line is what fixes the 0604
  // expected below.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ::chmod((dir / "fifo").c_str(), 0604);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir / "sock";
  // sun_path is a small fixed array. The strict comparison leaves room for the zero byte that the
  // memcpy copies along with the path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(sock_path.c_str(), 0700);
  makeSymlink("file", dir / "tofile");
  makeSymlink("missing", dir / "dangling");
  makeSymlink("loop", dir / "loop");

  struct Case {
    std::string path;
    std::string expect;     // "ok" or the error name
    EntryKind kind;
    std::uint32_t mode;
    // Only rows that expect "ok" need the kind, mode and flags; the error rows leave them zero and
    // the loop moves on before reading them.
    int open_flags;         // to open the same entry for statHandle
  };
  // The flags follow from the kind. A FIFO opened for reading without a writer would block, hence
  // O_NONBLOCK, and a socket file cannot be opened normally at all, hence O_PATH. Among the
  // errors, "file/x" is ENOTDIR in the kernel yet reads as absent, whereas a link loop keeps its
  // own name.
  const Case cases[] = {
      {"file", "ok", EntryKind::RegularFile, S_IFREG | 0640, O_RDONLY},
      {"tofile", "ok", EntryKind::RegularFile, S_IFREG | 0640, O_RDONLY},
      {"dir", "ok", EntryKind::Directory, S_IFDIR | 0750, O_RDONLY | O_DIRECTORY},
      {"fifo", "ok", EntryKind::NamedPipe, S_IFIFO | 0604, O_RDONLY | O_NONBLOCK},
      {"sock", "ok", EntryKind::Socket, S_IFSOCK | 0700, O_PATH},
      {"/dev/null", "ok", EntryKind::CharacterDevice, S_IFCHR | 0666, O_RDONLY},
      {"dangling", "FileNotFound"},
      {"file/x", "FileNotFound"},
      {"missing", "FileNotFound"},
      {"loop", "SymLinkLoop"},
      {"", "FileNotFound"},
  };
  Base base(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<FileStatus> got = statAt(base.fd, c.path);
    ASSERT_EQ(outcome(got), c.expect);
    if (!got) continue;
    struct stat want{};
    // Flag 0 follows links like statAt does, so "tofile" is compared with the record of "file".
    ASSERT_EQ(::fstatat(base.fd, c.path.c_str(), &want, 0), 0);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->mode, c.mode) << std::oct << got->mode;
    EXPECT_EQ(got->size, static_cast<std::uint64_t>(want.st_size));
    // An absolute number, so the size is not checked solely against another stat of the same
    // entry: "hello" has 5 bytes.
    if (c.path == "file") {
      EXPECT_EQ(got->size, 5u);
    }

    // The entry is reached a second time through a descriptor, and both routes must agree on kind,
    // mode and size.
    Result<UniqueFd> handle = openAt(base.fd, c.path, c.open_flags | O_CLOEXEC, 0);
    ASSERT_TRUE(handle) << outcome(handle);
    Result<FileStatus> by_handle = statHandle(handle->get());
    ASSERT_TRUE(by_handle) << outcome(by_handle);
    EXPECT_EQ(by_handle->kind, got->kind);
    EXPECT_EQ(by_handle->mode, got->mode);
    EXPECT_EQ(by_handle->size, got->size);
  }
  // A bad descriptor gives EBADF, for which statHandle has no name of its own.
  EXPECT_EQ(outcome(statHandle(-1)), "Unexpected");
  ::close(sock);
}

// The kinds a status record of this program cannot show (statAt follows links).
TEST(FsStat, KindFromTypeBitsAlone) {
  EXPECT_EQ(kindFromMode(S_IFBLK | 0660), EntryKind::BlockDevice);
  EXPECT_EQ(kindFromMode(S_IFLNK | 0777), EntryKind::SymbolicLink);
  // Permission bits without type bits, as opposed to the next line, where the whole type field is
  // set. Neither may be taken for a real kind.
  EXPECT_EQ(kindFromMode(0644), EntryKind::Unknown);
  EXPECT_EQ(kindFromMode(S_IFMT), EntryKind::Unknown);
  EXPECT_EQ(kindFromMode(S_IFREG | S_IFIFO), EntryKind::Unknown);  // 0110000: no such type
}

// ---------------------------------------------------------------------------------
// The directory listing: DirListing and nextEntry.

TEST(DirListing, GivesEveryEntryOnceWithItsKind) {
  if (std::string why = test::rootMissing("make device nodes"); !why.empty()) GTEST_SKIP() << why;
  // The two dotted names catch a listing that skips by prefix. Only the exact names "." and ".."
  // may be left out.
  std::vector<Node> nodes = {
      {".dotfile", 'f'}, {"..dots", 'f'}, {"sub", 'd'}, {"link", 'l', 0, 0, "sub"},
      {"pipe", 'p'},     {"sock", 's'},   {"null", 'c'}, {"loop0", 'b'},
  };
  // The 300 names run to 201 to 203 bytes, or 60790 bytes together, so a listing that reads
  // through a smaller buffer has to refill it, and entries at the seams must be neither lost nor
  // repeated.
  for (int i = 0; i < 300; ++i) nodes.push_back({std::to_string(i) + std::string(200, 'x'), 'f'});
  TempDir d;
  build(d / "dir", nodes);
  const std::map<char, EntryKind> kinds = {
      {'f', EntryKind::RegularFile}, {'d', EntryKind::Directory},       {'l', EntryKind::SymbolicLink},
      {'p', EntryKind::NamedPipe},   {'s', EntryKind::Socket},          {'c', EntryKind::CharacterDevice},
      {'b', EntryKind::BlockDevice},
  };
  std::map<std::string, EntryKind> expected;
  // at() throws for a letter without a mapping, so a new kind in the node list cannot slip by
  // unnoticed.
  for (const Node& node : nodes) expected[node.path] = kinds.at(node.kind);

  // The listing is given the bare descriptor number, so the owning handle is kept in a variable
  // that outlives it.
  UniqueFd dir = openListing(d / "dir");
  DirListing it(dir.get());
  std::map<std::string, EntryKind> listed;
  while (true) {
    // Two layers to tell apart: a failed Result is a read error, while a successful one holding an
    // empty optional is the end of the directory.
    Result<std::optional<DirEntry>> entry = nextEntry(it);
    ASSERT_TRUE(entry) << errorName(entry.error());
    if (!*entry) break;
    // emplace leaves an existing name alone and returns false, which turns a repeated entry into a
    // failure that the final map comparison could not see.
    EXPECT_TRUE(listed.emplace(std::string((*entry)->name), (*entry)->kind).second) << "twice: " << (*entry)->name;
  }
  // Equality works in both directions: it catches missing entries and also extra ones such as "."
  // or "..".
  EXPECT_EQ(listed, expected);
  // The end stays the end.
  Result<std::optional<DirEntry>> again = nextEntry(it);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(DirListing, EndsForARemovedDirectoryAndFailsOnAPathHandle) {
  TempDir d;
  makeDirs(d / "gone");
  UniqueFd gone = openListing(d / "gone");
  ASSERT_EQ(::rmdir((d / "gone").c_str()), 0);
  DirListing removed(gone.get());
  // For a directory removed while it is open, Linux answers the read with ENOENT. That has to
  // appear as the normal end and not as an error.
  Result<std::optional<DirEntry>> end = nextEntry(removed);
  ASSERT_TRUE(end) << errorName(end.error());
  EXPECT_FALSE(*end);

  writeFile(d / "file", "x");
  // A path-only descriptor cannot be read, so the kernel answers EBADF. This must surface as an
  // error, since an empty listing would look like an empty directory.
  UniqueFd path_only(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  DirListing unreadable(path_only.get());
  Result<std::optional<DirEntry>> failed = nextEntry(unreadable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::Unexpected);
}

// The keys are the type numbers the kernel puts in a directory record, equal to the file type bits
// of a mode shifted right by 12: S_IFREG is 0100000, which gives 8.
TEST(DirListing, KindsOfTypeBytes) {
  const std::map<int, EntryKind> named = {
      {1, EntryKind::NamedPipe},   {2, EntryKind::CharacterDevice}, {4, EntryKind::Directory},
      {6, EntryKind::BlockDevice}, {8, EntryKind::RegularFile},     {10, EntryKind::SymbolicLink},
      {12, EntryKind::Socket},
  };
  // Goes through the full range of the byte, so values outside the table, 0 included, are shown to
  // give Unknown.
  for (int type = 0; type < 256; ++type) {
    auto it = named.find(type);
    EXPECT_EQ(kindFromDirentType(static_cast<unsigned char>(type)), it == named.end() ? EntryKind::Unknown : it->second)
        << type;
  }
}

// ---------------------------------------------------------------------------------
// readLinkTarget.

TEST(FsReadLink, TextOfLinkAndItsErrors) {
  TempDir dir;
  writeFile(dir / "file", "");
  makeSymlink("file", dir / "short");
  // The longest link text that fits here, to show that the text is returned whole and not cut
  // short.
  makeSymlink(PATH_4095, dir / "long");
  makeSymlink("loop", dir / "loop");
  struct Case {
    std::string path;
    std::string expect;  // "ok <text>" or the error name
  };
  // The last component is read and never followed, so a loop is reported only when it lies on the
  // way, as in "loop/x".
  const Case cases[] = {
      {dir / "short", "ok file"},
      {dir / "long", "ok " + PATH_4095},
      {dir / "file", "NotLink"},
      {dir / "missing", "FileNotFound"},
      {dir / "file/x", "NotDir"},
      {dir / "loop/x", "SymLinkLoop"},
  };
  for (const Case& c : cases) {
    char buf[PATH_BUFFER_SIZE];
    Result<size_t> n = readLinkTarget(c.path.c_str(), buf);
    // readlink writes no zero byte, so the string must be built from the returned length; the rest
    // of buf is uninitialized.
    EXPECT_EQ(n ? "ok " + std::string(buf, *n) : outcome(n), c.expect) << c.path;
  }
}

// ---------------------------------------------------------------------------------
// makeDirectoryPath: the exact calls of the walk, watched in the probe.

TEST(FsMakeDirectoryPath, WalkBackThenForward) {
  // The calls are compared as text, so a row fixes their order, arguments and results as well as
  // their number.
  struct Case {
    std::string name;
    std::string path;  // "{dir}" stands for the test directory
    std::vector<std::string> calls;
    std::vector<std::string> tree;  // the test directory afterwards
  };
  const std::vector<std::string> fixture = {"d dir/", "f file 0 0644", "l dangling -> missing",
                                            "l todir -> dir"};  // sorted
  // Merges the new entries into the fixture and sorts them, to match the sorted listing taken
  // after the run.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), fixture.begin(), fixture.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  // The walk tries the full path first, drops one component after each ENOENT, and once a call
  // succeeds or the name exists it adds them back one by one. EEXIST is followed by a stat. In
  // "n/../m", "n/.." fails until "n" exists, then it is the test directory itself, so "m" ends up
  // beside "n". ENOTDIR stops the walk at once.
  const Case cases[] = {
      {"nothing exists",
       "a/b/c",
       {R"(mkdirat(AT_FDCWD, "a/b/c", 0755) = -1 ENOENT)", R"(mkdirat(AT_FDCWD, "a/b", 0755) = -1 ENOENT)",
        R"(mkdirat(AT_FDCWD, "a", 0755) = 0)", R"(mkdirat(AT_FDCWD, "a/b", 0755) = 0)",
        R"(mkdirat(AT_FDCWD, "a/b/c", 0755) = 0)"},
       with({"d a/", "d a/b/", "d a/b/c/"})},
      {"absolute path keeps its root",
       "{dir}/abs/x",
       {R"(mkdirat(AT_FDCWD, "{dir}/abs/x", 0755) = -1 ENOENT)", R"(mkdirat(AT_FDCWD, "{dir}/abs", 0755) = 0)",
        R"(mkdirat(AT_FDCWD, "{dir}/abs/x", 0755) = 0)"},
       with({"d abs/", "d abs/x/"})},
      {"inner and trailing slashes",
       "x//y/",
       {R"(mkdirat(AT_FDCWD, "x//y", 0755) = -1 ENOENT)", R"(mkdirat(AT_FDCWD, "x", 0755) = 0)",
        R"(mkdirat(AT_FDCWD, "x//y", 0755) = 0)"},
       with({"d x/", "d x/y/"})},
      {"dot-dot is an ordinary component",
       "n/../m",
       {R"(mkdirat(AT_FDCWD, "n/../m", 0755) = -1 ENOENT)", R"(mkdirat(AT_FDCWD, "n/..", 0755) = -1 ENOENT)",
        R"(mkdirat(AT_FDCWD, "n", 0755) = 0)", R"(mkdirat(AT_FDCWD, "n/..", 0755) = -1 EEXIST)",
        R"(newfstatat(AT_FDCWD, "n/..", _, 0) = 0)", R"(mkdirat(AT_FDCWD, "n/../m", 0755) = 0)"},
       with({"d m/", "d n/"})},
      {"existing directory",
       "dir",
       {R"(mkdirat(AT_FDCWD, "dir", 0755) = -1 EEXIST)", R"(newfstatat(AT_FDCWD, "dir", _, 0) = 0)"},
       fixture},
      {"link to a directory",
       "todir",
       {R"(mkdirat(AT_FDCWD, "todir", 0755) = -1 EEXIST)", R"(newfstatat(AT_FDCWD, "todir", _, 0) = 0)"},
       fixture},
      {"dangling link",
       "dangling",
       {R"(mkdirat(AT_FDCWD, "dangling", 0755) = -1 EEXIST)",
        R"(newfstatat(AT_FDCWD, "dangling", _, 0) = -1 ENOENT)"},
       fixture},
      {"dangling link on the way",
       "dangling/x",
       {R"(mkdirat(AT_FDCWD, "dangling/x", 0755) = -1 ENOENT)", R"(mkdirat(AT_FDCWD, "dangling", 0755) = -1 EEXIST)",
        R"(newfstatat(AT_FDCWD, "dangling", _, 0) = -1 ENOENT)"},
       fixture},
      {"regular file at the name",
       "file",
       {R"(mkdirat(AT_FDCWD, "file", 0755) = -1 EEXIST)", R"(newfstatat(AT_FDCWD, "file", _, 0) = 0)"},
       fixture},
      {"regular file on the way",
       "file/x/y",
       {R"(mkdirat(AT_FDCWD, "file/x/y", 0755) = -1 ENOTDIR)"},
       fixture},
      {"empty path", "", {}, fixture},
      {"only slashes", "///", {}, fixture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeDirs(dir / "dir");
    writeFile(dir / "file", "");
    makeSymlink("dir", dir / "todir");
    makeSymlink("missing", dir / "dangling");
    auto expand = [&](std::string text) {
      // Replaces the first occurrence only, which is enough because the rows name the directory at
      // most once per string.
      if (size_t at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.path());
      return text;
    };
    ProbeRun run = probe("mkdir-path", expand(c.path), dir.path(), "", 027);
    // The operation reports "ok" in all rows, even when a file or a dangling link is in the way.
    // What really happened can only be read from the calls and the tree.
    EXPECT_EQ(run.out, "ok\n");
    std::vector<std::string> want;
    for (const std::string& call : c.calls) want.push_back(expand(call));
    EXPECT_EQ(texts(run.window), want);
    std::vector<std::string> tree = listTree(dir.path());
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, c.tree);
    // Made with 0755 less the umask (027 here).
    for (const std::string& line : c.tree) {
      // "d dir/" belongs to the fixture and was not made under this umask, so it is left out.
      if (line.starts_with("d ") && line != "d dir/") {
        // Strips the leading "d " and the closing slash: "d a/b/" has 6 characters, so 3 are taken
        // from position 2, giving "a/b".
        std::string made = dir / line.substr(2, line.size() - 3);
        EXPECT_EQ(modeOf(made), S_IFDIR | 0750u) << made;
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// Interrupted and failing calls, injected into the probe: only the opens repeat EINTR;
// each table gives its own name.

TEST(FsInjected, OpensRepeatEintrOtherCallsNameEachErrno) {
  struct Case {
    const char* op;
    const char* path;
    const char* error;
    int times;        // consecutive calls that fail
    size_t calls;     // calls of that system call the operation makes in all
    const char* expect;
  };
  // Three interrupted opens and the one that succeeds make 4 calls. The other rows show that the
  // name depends on the operation as well as on the errno: ETXTBSY is FileBusy for open-file but
  // Unexpected for open-nobase, and EPERM is AccessDenied for stat but Unexpected for readlink.
  const Case cases[] = {
      {"open-path-only", "dir", "EINTR", 3, 4, "ok"},
      {"open-listing", "dir", "EINTR", 3, 4, "ok"},
      {"open-file", "file", "EINTR", 3, 4, "ok"},
      {"open-nobase", "file", "EINTR", 3, 4, "ok"},
      {"mkdir", "new", "EINTR", 1, 1, "error Unexpected"},
      {"stat", "file", "EINTR", 1, 1, "error Unexpected"},
      {"stat-handle", "file", "EINTR", 1, 1, "error Unexpected"},
      {"readlink", "link", "EINTR", 1, 1, "error Unexpected"},
      {"open-file", "file", "ETXTBSY", 1, 1, "error FileBusy"},
      {"open-nobase", "file", "ETXTBSY", 1, 1, "error Unexpected"},
      {"open-nobase", "file", "EMFILE", 1, 1, "error ProcessFdQuotaExceeded"},
      {"open-listing", "dir", "EOVERFLOW", 1, 1, "error FileTooBig"},
      {"mkdir", "new", "ENOTCONN", 1, 1, "error FileNotFound"},
      {"mkdir", "new", "EDQUOT", 1, 1, "error DiskQuota"},
      {"stat", "file", "EPERM", 1, 1, "error AccessDenied"},
      {"stat-handle", "file", "ENOMEM", 1, 1, "error SystemResources"},
      {"readlink", "link", "EIO", 1, 1, "error FileSystem"},
      {"readlink", "link", "EPERM", 1, 1, "error Unexpected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.error);
    TempDir dir;
    makeDirs(dir / "dir");
    writeFile(dir / "file", "abc");
    makeSymlink("file", dir / "link");
    // The clean run comes first because the injection needs the position of the operation's call
    // among all calls of the process.
    ProbeRun clean = probe(c.op, c.path, dir.path());
    ASSERT_EQ(clean.window.size(), 1u) << ::testing::PrintToString(texts(clean.window));
    // The operation's first call stands right after index begin. The rmdir that follows undoes the
    // clean run's mkdir, without which the second run would meet an existing "new"; for the other
    // operations there is nothing to remove and it simply fails.
    std::string inject = injection(clean.all, clean.begin + 1, c.error, c.times);
    ::rmdir((dir / "new").c_str());

    ProbeRun run = probe(c.op, c.path, dir.path(), inject);
    EXPECT_EQ(run.out, std::string(c.expect) + "\n") << inject;
    const std::string& syscall = clean.window[0].name;
    // Filtered by name so that unrelated calls in the window, such as those made on the way to an
    // error, do not spoil the count of repetitions.
    std::vector<Call> same;
    for (const Call& call : run.window) {
      if (call.name == syscall) same.push_back(call);
    }
    ASSERT_EQ(same.size(), c.calls) << ::testing::PrintToString(texts(run.window));
    for (size_t i = 0; i < same.size(); ++i) {
      // The failures must be exactly the first ones: with times = 3, calls 0 to 2 are injected and
      // call 3 is the genuine one.
      EXPECT_EQ(same[i].injected, static_cast<int>(i) < c.times) << same[i].text();
      EXPECT_EQ(same[i].path(), clean.window[0].path());
      EXPECT_EQ(same[i].args, same[0].args) << "repeated unchanged";
    }
  }
}

// ---------------------------------------------------------------------------------
// Through the built binary, where the names reach the screen.

const std::string PROGRESS_LINE = test::progress("t");

// Builds a fresh installation with one template "t" for each test, holding a file, a subdirectory
// and a file inside it, so that a clean run exercises the root, listing, source and mkdir calls
// that the tests make fail.
class FsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(prefix_.templates() + "/t/sub");
    writeFile(prefix_.templates() + "/t/f.txt", "hello\n");
    writeFile(prefix_.templates() + "/t/sub/g", "g\n");
    char real[PATH_MAX];
    // The binary finds its templates through /proc/self/exe, which gives a path with links
    // resolved. The expected messages need the same form in case the temporary directory is
    // reached through a link.
    ASSERT_NE(::realpath(prefix_.root().c_str(), real), nullptr);
    root_ = std::string(real) + "/templates";
  }

  // Paths of 4095 bytes shown in full; a walk that never ends fails on its own.
  Traced traced(const std::vector<std::string>& words) {
    // strace shortens long strings by default, and a cut path would never equal a 4095-byte
    // target.
    return test::traced(prefix_, words, {"-s", "8192"}, {.wrapper = {"timeout", "-s", "KILL", "60"}});
  }

  std::string work(const std::string& relative) const { return prefix_.work() + "/" + relative; }

  Prefix prefix_;
  std::string root_;  // the templates root as the binary derives it
};

// The target path at the limit: 4095 bytes reach mkdirat and openat; 4096 bytes reach
// neither and are reported as too long.
TEST_F(FsBinary, TargetPathAtTheLimit) {
  // Lies in the working directory, so the relative target runs into a regular file at its first
  // component.
  writeFile(work("p"), "");
  struct Case {
    // A reference is enough here because both paths are constants that live as long as the
    // program.
    const std::string& target;
    const char* reason;
    bool reaches_kernel;
  };
  const Case cases[] = {{PATH_4095, "NotDir", true}, {PATH_4096, "NameTooLong", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.size());
    Traced run = traced({"init", "--type", "t", "--target", c.target});
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.out, "");
    // The failed mkdirat is not reported itself. The user sees the reason from opening the target,
    // which for the longer path is given without a system call.
    EXPECT_EQ(run.result.err, test::targetNotOpenable(c.target, c.reason)) << printable(run.result.err);
    std::vector<std::string> with_target;
    for (const Call& call : run.calls) {
      // The message's own write shows the target too.
      if (call.name != "write" && call.path() == c.target) with_target.push_back(call.text());
    }
    // Stays empty for the 4096-byte target, so the comparison below then demands that no call
    // carried it.
    std::vector<std::string> want;
    if (c.reaches_kernel) {
      want = {"mkdirat(AT_FDCWD, \"" + c.target + "\", 0755) = -1 ENOTDIR",
              "openat(AT_FDCWD, \"" + c.target + "\", O_RDONLY|O_CLOEXEC|O_PATH|O_DIRECTORY) = -1 ENOTDIR"};
    }
    EXPECT_EQ(with_target, want);
  }
}

// Injected failures of the binary's own calls: the interrupted opens still succeed, the
// other calls and errnos come out under their table's names.
TEST_F(FsBinary, InjectedFailuresShowTheirNames) {
  struct Case {
    const char* name;
    std::string syscall;  // its last call in the clean trace on path is the one to fail;
    std::string path;     // for fstat, on the descriptor opened as path
    const char* error;
    int times;
    std::string err;  // empty: the clean run's outcome
    int status;
    std::string absent = "";  // a name that must not be in the target afterwards
  };
  // An interrupted open is repeated, so those rows expect the clean outcome after three failures.
  // In the fstat row the run fails with nothing on stderr beyond the progress line, and the file
  // being copied must not be in the target.
  const Case cases[] = {
      {"templates root open interrupted", "openat", root_, "EINTR", 3, "", 0},
      {"template listing open interrupted", "openat", "t", "EINTR", 3, "", 0},
      {"target open interrupted", "openat", "out", "EINTR", 3, "", 0},
      {"source file open interrupted", "openat", "f.txt", "EINTR", 3, "", 0},
      {"readlink interrupted", "readlink", "/proc/self/exe", "EINTR", 1, test::topLevelError("Unexpected"), 1},
      {"readlink denied", "readlink", "/proc/self/exe", "EACCES", 1, test::topLevelError("AccessDenied"), 1},
      {"templates root out of descriptors", "openat", root_, "EMFILE", 1,
       test::noTemplatesRoot(root_, "ProcessFdQuotaExceeded"), 1},
      {"target loop", "openat", "out", "ELOOP", 1, test::targetNotOpenable("out", "SymLinkLoop"), 1},
      {"target unlisted errno", "openat", "out", "EINVAL", 1, test::targetNotOpenable("out", "Unexpected"), 1},
      {"mkdirat interrupted", "mkdirat", "sub", "EINTR", 1,
       PROGRESS_LINE + test::directoryNotCreated("sub", "Unexpected"), 1},
      {"mkdirat link quota", "mkdirat", "sub", "EMLINK", 1,
       PROGRESS_LINE + test::directoryNotCreated("sub", "LinkQuotaExceeded"), 1},
      {"fstat interrupted", "fstat", "f.txt", "EINTR", 1, PROGRESS_LINE, 1, "f.txt"},
  };
  const std::vector<std::string> words = {"init", "--type", "t", "--target", "out"};
  // The baseline for the rows that recover: both stderr and the resulting tree are compared with
  // this run.
  Traced clean = traced(words);
  ASSERT_EQ(clean.result.exit_code, 0) << printable(clean.result.err);
  ASSERT_EQ(clean.result.err, PROGRESS_LINE);
  const std::vector<std::string> clean_tree = listTree(work("out"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decides whether call i is the one a row means. It is used to choose the call to fail and
    // again afterwards to confirm where the failure landed.
    auto which = [&](const std::vector<Call>& calls, size_t i) {
      if (calls[i].name != c.syscall) return false;
      if (c.syscall != "fstat") return calls[i].path() == c.path;
      // fstat carries a descriptor and no path, so the search goes backwards to the nearest openat
      // of the path. Descriptor numbers are reused, which makes the nearest one decisive.
      for (size_t j = i; j-- > 0;) {
        if (calls[j].name == "openat" && calls[j].path() == c.path) {
          // The comma ends the number, so a result of 5 matches "5, ..." but not the arguments of
          // a call on descriptor 51.
          return calls[i].args.starts_with(calls[j].result + ",");
        }
      }
      return false;
    };
    // The callback removes the target directory, because output left from an earlier run would
    // turn the copy into a clash with existing names.
    Traced run = test::runInjected(prefix_, words, {{c.syscall, "error=" + std::string(c.error), test::lastCall(which),
                                                     c.times}},
                                   [&] { test::removeTree(work("out")); });
    EXPECT_EQ(run.result.exit_code, c.status);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, c.err.empty() ? clean.result.err : c.err) << printable(run.result.err);
    // Without this check, an injection that hit another call with the same errno could still
    // produce the expected message.
    for (size_t i = 0; i < run.calls.size(); ++i) {
      if (run.calls[i].injected) {
        EXPECT_TRUE(which(run.calls, i)) << run.calls[i].text();
      }
    }
    if (c.status == 0) {
      // Exit status 0 is not enough: a repeated open must also leave the same files as an
      // undisturbed run.
      EXPECT_EQ(listTree(work("out")), clean_tree);
    } else if (!c.absent.empty()) {
      EXPECT_FALSE(test::exists(work("out/" + c.absent)));
    }
  }
  test::removeTree(work("out"));
}

}  // namespace
}  // namespace tesvo
