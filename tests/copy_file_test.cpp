// Copying one file through a temporary file: the transfer loop (through its
// write seam and as the kernel sees it), the no-overwrite commit, and the
// faults of the transfer, the rename and the random seed injected into the
// built binary.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "generate/copy_file.hpp"
#include "support/child.hpp"
#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/skip.hpp"
#include "support/trace.hpp"

namespace tesvo {
namespace {

using namespace tesvo::test;

// Standard error is compared with this whole string, so a run that prints one line too many fails
// even when its copy is right. Cases that expect a message append it to this.
const std::string PROGRESS_T = progress("t");

// ---------------------------------------------------------------------------
// Handles for the in-process tests.

UniqueFd openListing(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything but a directory. The tests use this readable
  // handle for the source side and the O_PATH handle below for the destination.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}
// An O_PATH descriptor can be named in openat and renameat but cannot be read or listed, so a
// destination opened this way shows that creating and committing a file need no more than that
// from the directory.
UniqueFd openPathOnly(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// ---------------------------------------------------------------------------
// TempFile::commit never replaces a name made after the existence check.

struct LateEntry {
  const char* what;
  // Runs after the temporary file has been created and filled but before commit, so the entry
  // appears in exactly the gap the test is about.
  std::function<void(const TempDir&)> make;
  bool replaced;  ///< the temporary file takes the name
  // Runs last, after discard, to check that whatever make set up beside or under the final name is
  // still as it was.
  std::function<void(const TempDir&)> untouched;
};

// Each case gets a fresh directory and goes through the same steps: create the temporary file,
// write it, let make interfere, commit, discard. A live entry must make commit fail with
// PathAlreadyExists, while a link that leads to no file gives way and its target is never created.
TEST(CommitTempFile, DoesNotReplaceANameMadeAfterTheCheck) {
  const std::string OURS = "our bytes\n";
  const std::string THEIRS = "their bytes\n";
  const LateEntry cases[] = {
      {"nothing", [](const TempDir&) {}, true, [](const TempDir&) {}},
      {"a regular file", [&](const TempDir& d) { writeFile(d / "final", THEIRS); }, false,
       [&](const TempDir& d) { EXPECT_EQ(readFile(d / "final"), THEIRS); }},
      {"another copy's commit",
       [&](const TempDir& d) {
         // The rival copy goes through the same two functions for the same final name while the
         // outer temporary file is still waiting, so both exist at once and the first to commit
         // wins. An ASSERT that fails in here leaves only this lambda, and the case goes on.
         UniqueFd dir = openPathOnly(d.path());
         Result<TempFile> other = createTempFile(dir.get(), "final", S_IFREG | 0644);
         ASSERT_TRUE(other);
         ASSERT_EQ(::write(other->fd(), THEIRS.data(), THEIRS.size()), ssize_t(THEIRS.size()));
         ASSERT_TRUE(other->commit());
       },
       false, [&](const TempDir& d) { EXPECT_EQ(readFile(d / "final"), THEIRS); }},
      {"a directory", [](const TempDir& d) { makeDirs(d / "final/inside"); }, false,
       [](const TempDir& d) { EXPECT_EQ(listTree(d / "final"), std::vector<std::string>{"d inside/"}); }},
      {"a link to an existing file",
       [&](const TempDir& d) {
         // The link resolves to a file, so the name counts as taken. The follow-up check looks at
         // both ends: the link must still be a link, and the file behind it must not have received
         // our bytes.
         writeFile(d / "other", THEIRS);
         makeSymlink("other", d / "final");
       },
       false,
       [&](const TempDir& d) {
         EXPECT_TRUE(S_ISLNK(modeOf(d / "final")));
         EXPECT_EQ(readFile(d / "other"), THEIRS);
       }},
      {"a dangling link", [](const TempDir& d) { makeSymlink("missing", d / "final"); }, true,
       [](const TempDir& d) { EXPECT_FALSE(exists(d / "missing")); }},
      {"a dangling link into another directory",
       [](const TempDir& d) {
         // The target's directory exists, so a commit that wrote through the link could succeed
         // and leave a file there. The empty listing of elsewhere rules that out.
         makeDirs(d / "elsewhere");
         makeSymlink(d / "elsewhere/target", d / "final");
       },
       true, [](const TempDir& d) { EXPECT_EQ(listTree(d / "elsewhere"), std::vector<std::string>{}); }},
      {"a link to itself", [](const TempDir& d) { makeSymlink("final", d / "final"); }, true, [](const TempDir&) {}},
      {"a loop of two links",
       [](const TempDir& d) {
         // Looking up final leads to loop and back to final, so it never reaches a file and is
         // treated like a dangling link. Only final is replaced; loop must stay a link.
         makeSymlink("loop", d / "final");
         makeSymlink("final", d / "loop");
       },
       true, [](const TempDir& d) { EXPECT_TRUE(S_ISLNK(modeOf(d / "loop"))); }},
  };
  // The umask belongs to the whole process, so it is set in a child and the other tests keep
  // theirs. With 022 the requested 0664 becomes 0644, which shows that the mask was applied.
  inChild({.umask = 022}, [&] {
    for (const LateEntry& c : cases) {
      SCOPED_TRACE(c.what);
      TempDir d;
      UniqueFd dir = openPathOnly(d.path());
      Result<TempFile> temp = createTempFile(dir.get(), "final", S_IFREG | 0664);
      ASSERT_TRUE(temp);
      std::string temp_name(temp->name());
      // The file has its temporary name in the directory from creation on, and nothing else there
      // looks like one, so later checks can tell a leftover by name alone.
      ASSERT_EQ(temporaryNames(d.path()), std::vector<std::string>{temp_name});
      EXPECT_EQ(modeOf(d / temp_name), S_IFREG | 0644u) << "created with the given mode less the umask";
      ASSERT_EQ(::write(temp->fd(), OURS.data(), OURS.size()), ssize_t(OURS.size()));

      c.make(d);
      Status committed = temp->commit();
      if (c.replaced) {
        ASSERT_TRUE(committed) << errorName(committed.error());
        EXPECT_EQ(modeOf(d / "final"), S_IFREG | 0644u);
        EXPECT_EQ(readFile(d / "final"), OURS);
        // A successful commit moves the name rather than adding a second one, so the temporary
        // name must be gone even before discard is called.
        EXPECT_FALSE(exists(d / temp_name));
      } else {
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error(), Error::PathAlreadyExists);
        EXPECT_TRUE(exists(d / temp_name)) << "a failed rename leaves the name until discard";
      }
      // Called after success and failure alike: in both cases no temporary name may remain and the
      // other entries must be untouched.
      temp->discard();
      EXPECT_EQ(temporaryNames(d.path()), std::vector<std::string>{});
      c.untouched(d);
    }
  });
}

TEST(CreateTempFile, DrawsANewUrlSafeNameForEveryFile) {
  TempDir d;
  UniqueFd dir = openPathOnly(d.path());
  std::set<std::string> names;
  // Keeps all the files alive until clear, so that 50 names exist together. Moving a TempFile in,
  // and again whenever the vector grows, must not remove the file: a moved-from object that did so
  // would make the count of 50 fail.
  std::vector<TempFile> open_files;
  for (int i = 0; i < 50; ++i) {
    Result<TempFile> temp = createTempFile(dir.get(), "final", S_IFREG | 0600);
    ASSERT_TRUE(temp);
    EXPECT_EQ(std::string_view(temp->name()).size(), TEMP_NAME_LENGTH);
    // The name is taken before the move below, after which temp no longer stands for the file.
    names.insert(temp->name());
    open_files.push_back(std::move(*temp));
  }
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(temporaryNames(d.path()).size(), 50u);  // the same alphabet and length the tests look for
  // Destroying an uncommitted TempFile removes its name, which the empty listing confirms for all
  // 50.
  open_files.clear();
  EXPECT_EQ(listTree(d.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The transfer loop through the write seam.

struct WriteCall {
  off_t offset;
  size_t count;
  ssize_t result;
};
// Shared by the write functions below, which have no argument for state of their own. Several of
// them decide by whether it is empty if this is the first write, so it must be cleared before
// every copy.
std::vector<WriteCall> write_calls;

// Passes the result through after logging it. The count logged is the one handed to this function:
// a wrapper that shortens a write and then calls realPwrite logs the shortened count, not the one
// the loop asked for.
ssize_t recorded(off_t offset, size_t count, ssize_t result) {
  write_calls.push_back({offset, count, result});
  return result;
}
ssize_t realPwrite(int fd, const void* bytes, size_t count, off_t offset) {
  return recorded(offset, count, ::pwrite(fd, bytes, count, offset));
}
// Accepts nothing; a loop that took that for progress is stopped after a while
// with an error the cases do not expect.
ssize_t nothingAccepted(off_t offset, size_t count) {
  if (write_calls.size() < 100) return recorded(offset, count, 0);
  errno = EFBIG;
  return recorded(offset, count, -1);
}
ssize_t writesNothing(int, const void*, size_t count, off_t offset) { return nothingAccepted(offset, count); }
// For a file of 65536 bytes the first 32768 are really written, then the write at offset 32768
// gets 0. The copy must then fail and remove a temporary file that already holds data.
ssize_t writesNothingAfterTheFirst(int fd, const void* bytes, size_t count, off_t offset) {
  if (!write_calls.empty()) return nothingAccepted(offset, count);
  return realPwrite(fd, bytes, count, offset);
}
ssize_t failsWithEio(int, const void*, size_t count, off_t offset) {
  errno = EIO;
  return recorded(offset, count, -1);
}
ssize_t failsWithEnospc(int, const void*, size_t count, off_t offset) {
  errno = ENOSPC;
  return recorded(offset, count, -1);
}
// Caps every write, so a file of 100003 bytes needs at least 101 of them, and the loop has to
// carry on from the middle of its buffer again and again.
ssize_t writesAtMost1000(int fd, const void* bytes, size_t count, off_t offset) {
  return realPwrite(fd, bytes, std::min<size_t>(count, 1000), offset);
}
// Only the first write is cut to 10 bytes; the next one must start at offset 10, neither repeating
// nor skipping a byte.
ssize_t writesShortOnce(int fd, const void* bytes, size_t count, off_t offset) {
  return realPwrite(fd, bytes, write_calls.empty() ? std::min<size_t>(count, 10) : count, offset);
}
// Nothing was accepted by the interrupted call, so the repeat must start at offset 0 again, which
// the offset check in the test enforces by leaving its sum unchanged for a negative result.
ssize_t interruptedOnce(int fd, const void* bytes, size_t count, off_t offset) {
  if (write_calls.empty()) {
    errno = EINTR;
    return recorded(offset, count, -1);
  }
  return realPwrite(fd, bytes, count, offset);
}

struct TransferCase {
  const char* what;
  PwriteFn pwrite_fn;
  size_t size;
  std::optional<Error> error;  ///< nullopt: the copy succeeds
};

// Every case copies one file through a chosen write function, then checks the log of writes
// against the file size and the destination against the expected outcome. On failure the
// destination must be entirely empty, temporary file included.
TEST(CopyOneFile, WritesEveryByteOrLeavesNothing) {
  const TransferCase cases[] = {
      {"full writes", realPwrite, 100003, std::nullopt},
      {"an empty file needs no write", writesNothing, 0, std::nullopt},
      {"nothing accepted of the first write", writesNothing, 100003, Error::Unexpected},
      {"nothing accepted of the second write", writesNothingAfterTheFirst, 65536, Error::Unexpected},
      {"write error EIO", failsWithEio, 32768, Error::InputOutput},
      {"write error ENOSPC", failsWithEnospc, 1, Error::NoSpaceLeft},
      {"at most 1000 bytes a write", writesAtMost1000, 100003, std::nullopt},
      {"one short write of a one-buffer file", writesShortOnce, 32768, std::nullopt},
      {"one short write of a larger file", writesShortOnce, 65536, std::nullopt},
      {"an interrupted write is repeated", interruptedOnce, 65536, std::nullopt},
  };
  inChild({.umask = 022}, [&] {
    for (const TransferCase& c : cases) {
      SCOPED_TRACE(c.what);
      TempDir src, dest;
      // The size doubles as the seed of the pattern, and the contents are rebuilt for each case.
      const std::string bytes = patternBytes(c.size, static_cast<unsigned>(c.size));
      writeFile(src / "data.bin", bytes, 0640);
      UniqueFd src_dir = openListing(src.path()), dest_dir = openPathOnly(dest.path());
      write_calls.clear();

      Status copied = copyOneFile(src_dir.get(), "data.bin", dest_dir.get(), "data.bin", c.pwrite_fn);

      // Each write starts where the bytes accepted so far end.
      off_t expected_offset = 0;
      // With one short write of a 32768-byte file the log begins at offset 0 with 10 accepted, so
      // the next entry must have offset 10 and a count of at most 32758.
      for (const WriteCall& call : write_calls) {
        EXPECT_EQ(call.offset, expected_offset);
        EXPECT_GT(call.count, 0u);
        EXPECT_LE(call.count, 32768u);
        EXPECT_LE(call.count, c.size - static_cast<size_t>(call.offset));
        if (call.result > 0) expected_offset += call.result;
      }
      if (c.error) {
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), *c.error) << errorName(copied.error());
        EXPECT_EQ(listTree(dest.path()), std::vector<std::string>{});
      } else {
        ASSERT_TRUE(copied) << errorName(copied.error());
        EXPECT_EQ(static_cast<size_t>(expected_offset), c.size);
        // The source mode 0640 has no bit that the umask 022 takes away, so the copy must have
        // exactly 0640 and be the only entry.
        EXPECT_EQ(listTree(dest.path()), std::vector<std::string>{fileLine("data.bin", c.size, 0640)});
        // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary strings.
        EXPECT_TRUE(readFile(dest / "data.bin") == bytes) << "contents differ";
      }
    }
  });
}

// A source that fails to open is an error; one that is no longer a regular file
// (the entry was swapped after it was listed) is skipped, neither followed nor read.
TEST(CopyOneFile, SourceFailuresLeaveNothing) {
  TempDir src, dest;
  makeDirs(src / "a_directory");
  writeFile(src / "secret", "outside bytes\n");
  // The link leads to a readable file. Had it been followed, the copy would succeed just as the
  // skip does, so only the empty destination listing tells the two apart.
  makeSymlink("secret", src / "a_link");
  makeSymlink("missing", src / "a_dangling_link");
  UniqueFd src_dir = openListing(src.path()), dest_dir = openPathOnly(dest.path());
  const std::pair<const char*, std::optional<Error>> cases[] = {
      {"missing", Error::FileNotFound},
      {"a_directory", std::nullopt},
      {"a_link", std::nullopt},
      {"a_dangling_link", std::nullopt},
  };
  for (const auto& [name, error] : cases) {
    Status copied = copyOneFile(src_dir.get(), name, dest_dir.get(), name);
    if (error) {
      ASSERT_FALSE(copied) << name;
      EXPECT_EQ(copied.error(), *error) << name << ": " << errorName(copied.error());
    } else {
      EXPECT_TRUE(copied) << name << ": " << errorName(copied.error());
    }
    EXPECT_EQ(listTree(dest.path()), std::vector<std::string>{}) << name;
  }
}

// ---------------------------------------------------------------------------
// The built binary.

/// The reads and writes one file's copy makes: "r<offset>:<got>" and
/// "w<offset>:<count>=<written>", in order.
std::map<std::string, std::string> transfersByFile(const std::vector<Call>& calls) {
  // A failed open returns -1 and does not match, since the result must be digits alone. The first
  // argument must also be a number, so opens relative to AT_FDCWD are passed over.
  static const std::regex OPEN(R"re(^openat\(\d+, "([^"]*)", ([A-Z_|]+).*\) += (\d+)$)re");
  // The greedy middle part skips the printed buffer, commas included, so the two numbers caught
  // are the last arguments, count and offset. Nothing ties the match to the end of the line, which
  // lets an error text follow a result of -1.
  static const std::regex XFER(R"re(^(pread64|pwrite64)\((\d+), .*, (\d+), (\d+)\) += (-?\d+))re");
  std::map<std::string, std::string> out;
  std::string current;
  std::string src_fd, dest_fd;
  std::smatch m;
  for (const Call& call : calls) {
    const std::string& line = call.line;
    if (std::regex_match(line, m, OPEN)) {
      // An open with O_CREAT is the temporary file of the current source; any other open starts a
      // new group. The destination number is forgotten there, because descriptor numbers are
      // reused and a late write could otherwise be credited to the wrong file. Directories also
      // start a group but leave no entry, as nothing is transferred on them.
      if (m[2].str().find("O_CREAT") != std::string::npos) {
        dest_fd = m[3];
      } else {
        current = m[1];
        src_fd = m[3];
        dest_fd.clear();
      }
    } else if (std::regex_search(line, m, XFER) && !current.empty()) {
      std::string& seq = out[current];
      if (!seq.empty()) seq += ' ';
      if (m[1] == "pread64" && m[2] == src_fd) seq += "r" + m[4].str() + ":" + m[5].str();
      else if (m[1] == "pwrite64" && m[2] == dest_fd) seq += "w" + m[4].str() + ":" + m[3].str() + "=" + m[5].str();
      else seq += "?" + line;
    }
  }
  return out;
}

/// The calls the copy of a file of this size must make.
std::string expectedTransfers(size_t size) {
  // A file that fits in one buffer takes a single read with no second one to find the end, while a
  // longer file is read until a read returns 0. For 32769 the result is "r0:32768 w0:32768=32768
  // r32768:1 w32768:1=1 r32769:0".
  if (size == 0) return "r0:0";
  if (size <= 32768) return "r0:" + std::to_string(size) + " w0:" + std::to_string(size) + "=" + std::to_string(size);
  std::string seq;
  for (size_t offset = 0; offset < size; offset += 32768) {
    std::string at = std::to_string(offset), n = std::to_string(std::min<size_t>(32768, size - offset));
    seq += "r" + at + ":" + n + " w" + at + ":" + n + "=" + n + " ";
  }
  return seq + "r" + std::to_string(size) + ":0";
}

TEST(CopyOneFileBinary, CopiesWithTheFewestReadsAndWrites) {
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  makeDirs(t);
  // The sizes lie on and on either side of the 32768-byte buffer, where one read too many or too
  // few would show, and include an exact multiple of it.
  const size_t sizes[] = {0, 1, 32767, 32768, 32769, 65536, 100003};
  for (size_t size : sizes) writeFile(t + "/s" + std::to_string(size), patternBytes(size, size + 7), 0644);

  Traced run = traced(prefix, {"init", "--type", "t", "--target", "out"},
                      {"-e", "trace=openat,open,pread64,pwrite64,getrandom"}, {.umask = 022});
  ASSERT_EQ(run.result.exit_code, 0) << printable(run.result.err);
  EXPECT_EQ(run.result.err, PROGRESS_T);
  EXPECT_EQ(run.result.out, "");

  std::map<std::string, std::string> transfers = transfersByFile(run.calls);
  for (size_t size : sizes) {
    const std::string name = "s" + std::to_string(size);
    // A file with no transfers in the trace yields an empty string here, which no size expects, so
    // a missing copy fails as well.
    EXPECT_EQ(transfers[name], expectedTransfers(size)) << name;
    EXPECT_TRUE(readFile(prefix.work() + "/out/" + name) == readFile(t + "/" + name)) << name << " differs";
  }
  EXPECT_EQ(temporaryNames(prefix.work()), std::vector<std::string>{});

  // Seeded once per process; every file gets its own temporary name.
  int seeds = 0;
  std::set<std::string> temp_names;
  bool copying = false;
  for (const Call& call : run.calls) {
    // Program start may call getrandom on its own account, so counting begins only when the
    // template directory t is opened.
    if (call.has("\"t\", O_RDONLY")) copying = true;
    if (copying && call.name == "getrandom") ++seeds;
    if (call.name == "openat" && call.has("O_CREAT")) temp_names.insert(call.path());
  }
  EXPECT_EQ(seeds, 1);
  // The set drops repeats, so equality with the number of files means that no two shared a name;
  // the empty file counts too, as it also goes through a temporary file.
  EXPECT_EQ(temp_names.size(), std::size(sizes));
}

struct FaultCase {
  const char* what;
  std::vector<Injection> injections;
  bool completes;          ///< exit 0 with the file copied; else status 1 and nothing copied
  bool panics = false;     ///< the seed cannot be had: failure report and SIGABRT
  // Runs after the general checks, for cases whose outcome alone does not show which way the
  // program took.
  std::function<void(const Traced&)> check = nullptr;
  std::string message = "";  ///< what follows the progress line
};

/// The temporary names the run tried to create, in order.
std::vector<std::string> createdTempNames(const Traced& run) {
  std::vector<std::string> names;
  for (const Call& call : run.calls) {
    // Failed attempts count as well, which lets a test see both the refused name and the one drawn
    // after it.
    if (call.name == "openat" && call.has("O_CREAT")) names.push_back(call.path());
  }
  return names;
}

// The needle is captured by value because the returned function is called long after this
// parameter is gone.
std::function<void(const Traced&)> traceHas(std::string needle) {
  return [=](const Traced& run) {
    EXPECT_GT(countHolding(run.calls, needle), 0u) << "no " << needle << " in the trace";
  };
}

/// The close of the descriptor the first open holding `opened` returned.
Locate closeOf(std::string opened) {
  // Gives the position among all close calls, counted from 1, or 0 when there is none. If two
  // other descriptors are closed before the wanted one, the answer is 3. A close of the same
  // number before the open is counted but not matched, since the number is not yet known then.
  return [=](const std::vector<Call>& calls) {
    int position = 0;
    std::string fd;
    for (const Call& c : calls) {
      if (c.name == "close") {
        ++position;
        if (!fd.empty() && c.args == fd) return position;
      }
      // Only the first successful open that matches sets the number; a failed one has no
      // descriptor to follow.
      if (fd.empty() && c.name == "openat" && c.has(opened) && c.returned() >= 0) fd = std::to_string(c.returned());
    }
    return 0;
  };
}

// Each case makes chosen system calls of the real program fail and then checks exit status,
// standard error and output tree together. Apart from the cases with a taken name, a failed copy
// adds no message after the progress line and shows only in its status.
TEST(CopyOneFileBinary, FaultsLeaveNothingPartial) {
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  makeDirs(t);
  // The size spans four buffers, so a second read and a second write exist for the faults to hit,
  // with data already in the temporary file.
  const std::string bytes = patternBytes(100003, 3);
  writeFile(t + "/big", bytes, 0640);
  const std::string out = prefix.work() + "/out";
  // These are pieces of trace lines: the open of the template file and the creation of the
  // temporary one. Faults placed after SOURCE leave alone the calls the program makes before
  // copying begins, such as an earlier getrandom.
  const std::string SOURCE = "\"big\", O_RDONLY";
  const std::string TEMP = "O_CREAT";

  const FaultCase cases[] = {
      {"first read fails", {{"pread64", "error=EIO", callOnFd("pread64", SOURCE, 1)}}, false},
      {"second read fails", {{"pread64", "error=EIO", callOnFd("pread64", SOURCE, 2)}}, false},
      {"first write fails", {{"pwrite64", "error=ENOSPC", callOnFd("pwrite64", TEMP, 1)}}, false},
      {"second write fails", {{"pwrite64", "error=EIO", callOnFd("pwrite64", TEMP, 2)}}, false},
      // A file system that stores the data at close reports its failure there.
      {"closing the copy fails", {{"close", "error=ENOSPC", closeOf(TEMP)}}, false},
      {"closing the copy is interrupted", {{"close", "error=EINTR", closeOf(TEMP)}}, false},
      {"rename across mount points", {{"renameat2", "error=EXDEV", callAfter("renameat2", SOURCE)}}, false},
      {"rename finds the name taken", {{"renameat2", "error=EEXIST", callAfter("renameat2", SOURCE)}}, false, false,
       nullptr, fileExists("big")},
      // Without RENAME_NOREPLACE a hard link takes the name, which it never replaces.
      {"rename flag unsupported", {{"renameat2", "error=EINVAL", callAfter("renameat2", SOURCE)}}, true, false,
       traceHas("linkat(")},
      {"rename flag unsupported, the name taken",
       {{"renameat2", "error=EINVAL", callAfter("renameat2", SOURCE)},
        {"linkat", "error=EEXIST", callAfter("linkat", SOURCE)}},
       false, false, nullptr, fileExists("big")},
      {"neither rename flags nor hard links: the ordinary rename",
       {{"renameat2", "error=EINVAL", callAfter("renameat2", SOURCE)},
        {"linkat", "error=EPERM", callAfter("linkat", SOURCE)}},
       true, false, traceHas("renameat(")},
      {"temporary name taken", {{"openat", "error=EEXIST", callWith("openat", TEMP)}}, true, false,
       [](const Traced& run) {
         // The injected failure hits the first creation, so the trace must hold exactly two
         // attempts.
         std::vector<std::string> names = createdTempNames(run);
         ASSERT_EQ(names.size(), 2u);
         EXPECT_NE(names[0], names[1]) << "a new name is drawn for the next attempt";
       }},
      {"interrupted read", {{"pread64", "error=EINTR", callOnFd("pread64", SOURCE, 2)}}, true},
      {"interrupted write", {{"pwrite64", "error=EINTR", callOnFd("pwrite64", TEMP, 1)}}, true},
      {"interrupted getrandom", {{"getrandom", "error=EINTR", callAfter("getrandom", SOURCE)}}, true},
      {"no getrandom: the device serves", {{"getrandom", "error=ENOSYS", callAfter("getrandom", SOURCE)}}, true, false,
       traceHas("open(\"/dev/urandom\"")},
      {"getrandom refused", {{"getrandom", "error=EPERM", callAfter("getrandom", SOURCE)}}, false, true},
      {"no getrandom, no device",
       {{"getrandom", "error=ENOSYS", callAfter("getrandom", SOURCE)},
        {"open", "error=ENOENT", callWith("open", "\"/dev/urandom\"")}},
       false, true},
      {"no getrandom, the device ends early",
       {{"getrandom", "error=ENOSYS", callAfter("getrandom", SOURCE)},
        {"read", "retval=0", callOnFd("read", "\"/dev/urandom\"", 1)}},
       false, true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The output directory has to go between runs: a file big left by a completed case would
    // already hold the name and change the next outcome.
    Traced run = runInjected(prefix, {"init", "--type", "t", "--target", "out"}, c.injections,
                             [&] { removeTree(out); }, {.umask = 022});
    EXPECT_EQ(run.result.out, "");
    // A panic ends the process by signal, so the signal is checked instead of the exit status. The
    // empty tree is still required below, as for any other failure.
    if (c.panics) {
      EXPECT_EQ(run.result.signal, SIGABRT);
      EXPECT_EQ(run.result.err,
                PROGRESS_T + "thread " + run.pid + " panic: getrandom() failed to provide entropy\n");
    } else {
      EXPECT_EQ(run.result.exit_code, c.completes ? 0 : 1);
      EXPECT_EQ(run.result.err, PROGRESS_T + c.message) << printable(run.result.err);
    }
    if (c.completes) {
      EXPECT_EQ(listTree(out), std::vector<std::string>{fileLine("big", bytes.size(), 0640)});
      EXPECT_TRUE(readFile(out + "/big") == bytes) << "contents differ";
    } else {
      EXPECT_EQ(listTree(out), std::vector<std::string>{});
    }
    if (c.check) c.check(run);
  }
}


TEST(CopyOneFileBinary, SetIdBitsSurviveTheWritesOfAnUnprivilegedRun) {
  if (std::string why = test::rootMissing("run tesvo as nobody through setpriv"); !why.empty()) GTEST_SKIP() << why;
  // The kernel clears both bits at the first write of a process without
  // CAP_FSETID; an empty file is never written to.
  struct Case {
    const char* name;
    mode_t mode;
    size_t size;
  };
  // The sizes cover one write, several writes and none. No mode has a group or other write bit, so
  // the umask 022 changes none of them and any difference comes from a lost set-id bit.
  const Case cases[] = {
      {"setuid", 04755, 100}, {"setgid", 02755, 70000}, {"both", 06755, 10},
      {"setuid_empty", 04755, 0}, {"plain", 0755, 100},
  };
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  makeDirs(t);
  for (const Case& c : cases) writeFile(t + "/" + c.name, patternBytes(c.size, 7), c.mode);
  const std::string out = prefix.work() + "/out";
  makeDirs(out);
  // The unprivileged run must be able to create files in the output directory, so it is made
  // beforehand and handed over.
  ASSERT_EQ(::chown(out.c_str(), NOBODY, NOBODY), 0);
  RunResult r = prefix.run({"init", "--type", "t", "--target", "out"}, asNobody({.umask = 022}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, PROGRESS_T) << printable(r.err);
  for (const Case& c : cases) {
    EXPECT_EQ(modeOf(out + "/" + c.name), S_IFREG | (c.mode & ~022u)) << c.name;
    EXPECT_TRUE(readFile(out + "/" + c.name) == patternBytes(c.size, 7)) << c.name;
  }
  // Files without either bit cost no extra call.
  removeTree(out);
  Traced run = traced(prefix, {"init", "--type", "t", "--target", "out"}, {}, {.umask = 022});
  EXPECT_EQ(run.result.exit_code, 0);
  // Four of the five files carry a set-id bit, the empty one among them, so four calls are
  // expected and the plain file causes none. This run keeps its privileges, which shows that the
  // call depends on the mode and not on who runs the program.
  EXPECT_EQ(positions(run.calls, "fchmod").size(), 4u);
}

TEST(CopyOneFileBinary, StoppingSignalsRemoveTheFileInFlight) {
  // Held at the second write of a large file, the run gets the signal; it
  // removes its temporary file and ends by that signal.
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  makeDirs(t);
  // 200000 bytes take seven buffers, so a run stopped around its second write certainly has an
  // incomplete file.
  writeFile(t + "/big", patternBytes(200000, 5));
  const std::string out = prefix.work() + "/out";
  // Every signal whose default action ends the process and that a user or a
  // limit sends to stop it (prlimit --cpu ends a long copy by SIGXCPU).
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU}) {
    SCOPED_TRACE(strsignal(sig));
    // The delay is in microseconds, so the write is held for 1.5 seconds. In that time the first
    // callback sees the temporary name and the second sends the signal.
    Traced run = runHeld(
        prefix, {"init", "--type", "t", "--target", "out"},
        {"pwrite64", "delay_enter=1500000", callOnFd("pwrite64", "O_CREAT", 2)}, [&] { removeTree(out); },
        [&] { return exists(out) && !temporaryNames(out).empty(); },
        [&] {
          std::optional<pid_t> pid = runningProcess(prefix.binary());
          ASSERT_TRUE(pid);
          ASSERT_EQ(::kill(*pid, sig), 0);
        },
        {.wrapper = {"timeout", "-s", "KILL", "20", "prlimit", "--core=0"}});
    EXPECT_EQ(run.result.signal, sig) << "status " << run.result.exit_code;
    EXPECT_EQ(run.result.err, PROGRESS_T) << printable(run.result.err);
    EXPECT_EQ(listTree(out), std::vector<std::string>{});
    EXPECT_EQ(positions(run.calls, "unlinkat").size(), 1u) << "the handler's removal";
  }
}

/// A run of `tesvo init --type t --target out` on its own thread, with the
/// pid of the program once its temporary file is there.
class RunInFlight {
 public:
  // Returns once the pid is known, the run has ended or 30 seconds have passed, so callers must
  // check pid before using it. The Prefix is kept by reference and must outlive this object.
  RunInFlight(const Prefix& prefix, RunSpec how) : prefix_(prefix) {
    // Started in the body and not in the initializer list, because done_ and result_ are declared
    // after runner_ and must exist before the thread touches them. The settings are copied, since
    // the thread outlives the constructor's argument.
    runner_ = std::thread([this, how] {
      result_ = prefix_.run({"init", "--type", "t", "--target", "out"}, how);
      done_ = true;
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_ && std::chrono::steady_clock::now() < give_up) {
      if (exists(prefix_.work() + "/out") && !temporaryNames(prefix_.work() + "/out").empty()) {
        // The lookup can come up empty although the temporary file was seen, for instance when the
        // run has just ended; the loop then tries again.
        pid_ = runningProcess(prefix_.binary());
        if (pid_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Destroying a thread that is still joinable would terminate the test program. A test left early
  // by a failed ASSERT therefore waits here for its run to end.
  ~RunInFlight() {
    if (runner_.joinable()) runner_.join();
  }

  std::optional<pid_t> pid() const { return pid_; }
  bool done() const { return done_; }
  // Waits for the run. The join is also what makes result_ readable, as the other thread writes it
  // without a lock; later calls find the thread joined and return at once.
  const RunResult& result() {
    if (runner_.joinable()) runner_.join();
    return result_;
  }

 private:
  const Prefix& prefix_;
  std::thread runner_;
  std::atomic<bool> done_ = false;
  std::optional<pid_t> pid_;
  RunResult result_;
};

/// A template with one file large enough to be copied for a while.
void makeLargeTemplate(const Prefix& prefix) {
  const std::string t = prefix.templates() + "/t";
  makeDirs(t);
  UniqueFd big(::open((t + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(big.get(), 0);
  // 256 << 20 is 268435456 bytes, or 8192 buffers of 32768, which leaves time to catch the copy
  // under way.
  ASSERT_EQ(::ftruncate(big.get(), 256 << 20), 0);  // holes: read fast, written out in full
}

TEST(CopyOneFileBinary, TheSameSignalOverAndOverStillRemovesTheFileInFlight) {
  // Sent without pause from the moment the copy is under way, one of the
  // signals comes right after the first has been taken, before its handler
  // has begun: it must neither end the run before the clean-up nor be lost.
  Prefix prefix;
  makeLargeTemplate(prefix);
  const std::string out = prefix.work() + "/out";
  // Whether a signal falls into the narrow gap depends on timing, so the attempt is repeated, six
  // times for each of the two signals.
  for (int round = 0; round < 12; ++round) {
    const int sig = round % 2 ? SIGTERM : SIGINT;
    SCOPED_TRACE(std::string(strsignal(sig)) + ", round " + std::to_string(round));
    removeTree(out);
    RunInFlight run(prefix, {.umask = 022});
    ASSERT_TRUE(run.pid()) << "the copy was never seen under way";
    // A pidfd stays bound to this one process. Sending by number could reach an unrelated process
    // if the pid were reused while the loop is still running.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *run.pid(), 0));
    ASSERT_GE(pidfd, 0);
    // The body is empty so that signals follow each other as fast as possible. The loop ends when
    // the run is done or when sending fails because the process is gone.
    while (!run.done() && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) {
    }
    ::close(pidfd);
    EXPECT_EQ(run.result().signal, sig) << "status " << run.result().exit_code;
    EXPECT_EQ(run.result().err, PROGRESS_T) << printable(run.result().err);
    EXPECT_EQ(listTree(out), std::vector<std::string>{});
  }
}

TEST(CopyOneFileBinary, FirstProcessOfAPidNamespaceStopsAfterTheCleanUp) {
  // The kernel drops a signal at its default action that the first process
  // of a PID namespace sends itself, so the raised signal cannot end the run
  // there: it ends with the signal's conventional status instead.
  RunResult probe = runProcess({.argv = {"unshare", "--pid", "--fork", "true"}});
  if (probe.exit_code != 0) GTEST_SKIP() << "no PID namespace can be made here: " << probe.err;
  Prefix prefix;
  makeLargeTemplate(prefix);
  const std::string out = prefix.work() + "/out";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    removeTree(out);
    // Without --fork the program would replace unshare itself, which stays in the old namespace;
    // only a child becomes the first process of the new one.
    RunInFlight run(prefix, {.wrapper = {"unshare", "--pid", "--fork"}, .umask = 022});
    ASSERT_TRUE(run.pid()) << "the copy was never seen under way";
    ASSERT_EQ(::kill(*run.pid(), sig), 0);
    // SIGTERM is 15 and SIGINT is 2, so the expected statuses are 143 and 130.
    EXPECT_EQ(run.result().exit_code, 128 + sig) << "signal " << run.result().signal;
    EXPECT_EQ(run.result().out, "");
    EXPECT_EQ(run.result().err, PROGRESS_T) << printable(run.result().err);
    EXPECT_EQ(listTree(out), std::vector<std::string>{});
  }
}

TEST(CopyOneFileBinary, AWriteLeaseOnATemplateFileIsWaitedOut) {
  // The open of a leased file tells the holder to let go (by SIGIO) and, like
  // cat's, waits until it has; the holder here lets go a moment later.
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  makeDirs(t);
  const std::string bytes = patternBytes(5000, 9);
  writeFile(t + "/leased.txt", bytes);
  const std::string out = prefix.work() + "/out";
  inChild({}, [&] {
    // The default action of SIGIO would end this process as soon as the copy opens the leased
    // file. The change of disposition is confined to the child.
    ASSERT_NE(::signal(SIGIO, SIG_IGN), SIG_ERR);
    // The lease belongs to this open file, so closing it on exec keeps the program under test from
    // inheriting a share in it.
    UniqueFd held(::open((t + "/leased.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    ASSERT_EQ(::fcntl(held.get(), F_SETLEASE, F_WRLCK), 0) << strerror(errno);
    // The main thread is blocked in the run, which itself waits for the lease to go, so the
    // release has to come from another thread.
    std::thread letting_go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::fcntl(held.get(), F_SETLEASE, F_UNLCK);
    });
    RunResult r = prefix.run({"init", "--type", "t", "--target", "out"}, {.umask = 022});
    // Joined before the checks, because the thread uses held by reference and must not still be
    // joinable when it is destroyed.
    letting_go.join();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, PROGRESS_T) << printable(r.err);
    EXPECT_EQ(listTree(out), std::vector<std::string>{fileLine("leased.txt", bytes.size(), 0644)});
    EXPECT_TRUE(readFile(out + "/leased.txt") == bytes) << "contents differ";
  });
}

TEST(CopyOneFileBinary, AFileSubstitutedForTheCopyIsNotCommitted) {
  // Held at the close of the copy, another process renames its own file onto
  // the temporary name: it must neither take the final name nor be removed.
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  makeDirs(t);
  writeFile(t + "/main.py", patternBytes(3000, 4));
  const std::string out = prefix.work() + "/out";
  const std::string THEIRS = "their bytes\n";
  std::string temp_name;
  Traced run = runHeld(
      prefix, {"init", "--type", "t", "--target", "out"}, {"close", "delay_enter=1500000", closeOf("O_CREAT")},
      [&] { removeTree(out); },
      [&] {
        std::vector<std::string> names = exists(out) ? temporaryNames(out) : std::vector<std::string>{};
        if (names.empty()) return false;
        // Keeps only what follows the last slash. A name without a slash stays whole, since rfind
        // then returns npos and adding 1 wraps round to 0.
        temp_name = names.front().substr(names.front().rfind('/') + 1);
        // The temporary name appears before the data is written. The pause gives this small copy
        // time to reach its close, and 300 milliseconds is well within the 1.5 seconds it is held
        // there.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
      },
      [&] {
        writeFile(out + "/.theirs", THEIRS);
        // Renaming puts a different file under the temporary name in one step. Writing to that
        // name directly would only have changed the copy's own file, and there would be no
        // substitution to notice.
        ASSERT_EQ(::rename((out + "/.theirs").c_str(), (out + "/" + temp_name).c_str()), 0);
      },
      {.umask = 022});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, PROGRESS_T) << printable(run.result.err);
  EXPECT_FALSE(exists(out + "/main.py")) << "the substituted file was committed";
  // An ASSERT, since the contents can only be compared if the file is still there. The name alone
  // must not be taken as proof of ownership when the failed copy tidies up.
  ASSERT_TRUE(exists(out + "/" + temp_name)) << "the other process's file was removed";
  EXPECT_EQ(readFile(out + "/" + temp_name), THEIRS);
}

}  // namespace
}  // namespace tesvo
