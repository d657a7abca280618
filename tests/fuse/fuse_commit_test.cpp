// The commit on a FUSE file system that refuses rename flags (EINVAL): the copy
// takes its final name by a hard link, which never replaces an entry, so a
// name made by another process after the existence check is kept.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/trace.hpp"

namespace tesvo {
namespace {

using namespace tesvo::test;

// The type that statfs reports for a mounted FUSE file system. The mount helper below waits until
// its mount point shows this value.
constexpr long FUSE_MAGIC = 0x65735546;

// Sorting makes the comparison independent of the order in which the tree is walked, so an
// expected list compared with this must itself be in byte order.
std::vector<std::string> sortedTree(const std::string& root) {
  std::vector<std::string> lines = listTree(root);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The pass-through file system over `backing`, mounted at `point` for one test.
class NoRenameFlagsMount {
 public:
  // Returns either with the file system up and failure_ empty, or with failure_ holding the
  // reason. It does not throw for a missing tool or device, so a caller must look at failure()
  // before using the mount point.
  NoRenameFlagsMount(const std::string& backing, const std::string& point) : point_(point) {
    if (std::string(TESVO_NORENAME_FS).empty()) {
      failure_ = "built without libfuse 3 (Debian packages libfuse3-dev and fuse3, scripts/deps.sh --test)";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      failure_ = "no usable /dev/fuse here";
      return;
    }
    makeDirs(backing);
    makeDirs(point);
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::execl(TESVO_NORENAME_FS, TESVO_NORENAME_FS, backing.c_str(), point.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      struct statfs st;
      // statfs also succeeds on the bare directory before the mount, with the type of the file
      // system beneath, so success alone does not tell that the mount is up.
      if (::statfs(point.c_str(), &st) == 0 && st.f_type == FUSE_MAGIC) return;
      int status;
      // WNOHANG only peeks at the child, so one that dies early ends the wait at once instead of
      // after the full 10 s.
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        // The child is reaped by now. Resetting the pid keeps the destructor from signalling a
        // number that may belong to another process.
        daemon_ = -1;
        // This is the raw wait status, not the exit code: a failed exec leaves with 127, which
        // reads as 32512 (127 * 256).
        failure_ = "the FUSE file system could not be mounted (status " + std::to_string(status) + ")";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // daemon_ stays set here, so the destructor still unmounts and stops the slow child.
    failure_ = "the FUSE file system did not come up within 10 s";
  }
  ~NoRenameFlagsMount() {
    if (daemon_ <= 0) return;
    // Unmounting comes before the signal. If the mount is busy, MNT_DETACH takes it out of the
    // tree anyway. The wait that follows leaves no zombie behind.
    if (::umount2(point_.c_str(), 0) != 0) ::umount2(point_.c_str(), MNT_DETACH);
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
  // A copy would unmount the same point and signal the same child a second time.
  NoRenameFlagsMount(const NoRenameFlagsMount&) = delete;
  NoRenameFlagsMount& operator=(const NoRenameFlagsMount&) = delete;

  const std::string& failure() const { return failure_; }

 private:
  std::string point_;
  pid_t daemon_ = -1;
  std::string failure_;
};

TEST(CommitWithoutRenameFlags, NeverReplacesANameMadeMeanwhile) {
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  makeDirs(t + "/pkg");
  writeFile(t + "/main.py", patternBytes(4000, 2));
  // 0640 passes umask 022 unchanged and differs from the 0644 of main.py, so the listing shows
  // that the mode is taken from the template.
  writeFile(t + "/pkg/mod.py", patternBytes(70000, 3), 0640);
  // Declared after prefix so that it is destroyed first: the file system is unmounted before the
  // directories under it go.
  NoRenameFlagsMount mount(prefix.root() + "/backing", prefix.work() + "/mnt");
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  const std::vector<std::string> words = {"init", "--type", "t", "--target", "mnt/out"};
  const std::string out = prefix.work() + "/mnt/out";
  const std::string THEIRS = "their bytes\n";
  const std::vector<std::string> COPIED = {"d pkg/", fileLine("main.py", 4000, 0644), fileLine("pkg/mod.py", 70000, 0640)};

  {
    SCOPED_TRACE("a copy: each file by a hard link");
    removeTree(out);
    Traced run = traced(prefix, words, {"-e", "trace=renameat,renameat2,linkat"}, {.umask = 022});
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, progress("t")) << printable(run.result.err);
    EXPECT_EQ(sortedTree(out), COPIED);
    EXPECT_TRUE(readFile(out + "/pkg/mod.py") == readFile(t + "/pkg/mod.py"));
    // One link for main.py and one for pkg/mod.py; the directory needs none.
    EXPECT_EQ(positions(run.calls, "linkat").size(), 2u);
    EXPECT_EQ(positions(run.calls, "renameat").size(), 0u) << "the ordinary rename, which replaces";
  }
  {
    SCOPED_TRACE("a dangling link at a file's name is replaced");
    removeTree(out);
    makeDirs(out);
    // missing.py does not exist, so a write that followed the link would create it, and both
    // checks below would notice.
    makeSymlink("missing.py", out + "/main.py");
    RunResult r = prefix.run(words, {.umask = 022});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, progress("t")) << printable(r.err);
    EXPECT_EQ(sortedTree(out), COPIED);
    EXPECT_FALSE(exists(out + "/missing.py")) << "written through the link";
  }
  {
    // Held as the refused rename returns, another process creates the name.
    SCOPED_TRACE("a name made after the check is kept");
    // The delay is in microseconds, so the matching renameat2 is held for one second as it
    // returns. The lambdas clear the target, tell when the copy has come far enough, and make the
    // rival file.
    Traced run = runHeld(
        prefix, words, {"renameat2", "delay_exit=1000000", callWith("renameat2", "\"main.py\"")},
        [&] { removeTree(out); },
        [&] {
          if (!exists(out) || temporaryNames(out).empty()) return false;
          // A temporary name shows that the copy has begun, not that the rename was reached. The
          // extra 200 ms cover that gap and still fall well within the one-second hold.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return true;
        },
        [&] {
          // O_EXCL makes this open fail if main.py is already there, so passing the assertion
          // proves that the rival made the name first.
          int fd = ::open((out + "/main.py").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::write(fd, THEIRS.data(), THEIRS.size()), static_cast<ssize_t>(THEIRS.size()));
          ::close(fd);
        },
        {.umask = 022});
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, progress("t") + fileExists("main.py")) << printable(run.result.err);
    EXPECT_EQ(readFile(out + "/main.py"), THEIRS) << "their file was replaced";
    // The failed commit must also remove its own temporary file.
    EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tesvo
