// The recursive template copy: what is copied and with which modes, the
// listing, clashes with what the target holds, faults of the file systems on
// both sides, concurrent runs and a target inside its own template.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "generate/copy_tree.hpp"
#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/skip.hpp"
#include "support/tmpfs.hpp"
#include "support/trace.hpp"
#include "support/tree.hpp"

namespace tesvo {
namespace {

using namespace tesvo::test;

// ---------------------------------------------------------------------------
// Template fixtures.

/// listTree of a faithful copy made under this umask.
std::vector<std::string> expectedCopy(const std::vector<Node>& nodes, mode_t umask) {
  std::vector<std::string> lines;
  for (const Node& node : nodes) {
    if (node.kind == 'd') lines.push_back("d " + node.path + "/");
    // Links, pipes, sockets and devices yield no line here, so one that turns up in a copy makes
    // the comparison fail. The umask takes away permission bits only: 0666 under 027 becomes 0640,
    // while 04755 under 077 becomes 04700 and keeps its setuid bit.
    if (node.kind == 'f') lines.push_back(fileLine(node.path, node.size, node.mode & ~umask));
  }
  // The nodes come in the order a test lists them, so the lines are sorted to match tree(). The
  // concurrent test also relies on this order, since it looks lines up with std::binary_search.
  std::sort(lines.begin(), lines.end());
  return lines;
}

/// listTree in plain sorted order, to compare with expectedCopy.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> lines = listTree(root);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Compares contents only for files that are present, so it also serves for copies that stopped
// part way; a missing file has to be caught by comparing listings. The byte strings are compared
// inside EXPECT_TRUE so that a mismatch prints the path and not two whole files, which can be 2
// MiB each.
void expectSameFiles(const std::string& template_root, const std::string& copy_root, const std::vector<Node>& nodes) {
  for (const Node& node : nodes) {
    if (node.kind == 'f' && exists(copy_root + "/" + node.path)) {
      EXPECT_TRUE(readFile(copy_root + "/" + node.path) == readFile(template_root + "/" + node.path))
          << node.path << " differs";
    }
  }
}

// Leaves an empty directory whatever was at the path before, so that one case's leftovers cannot
// cause a clash in the next.
void resetDir(const std::string& path) {
  removeTree(path);
  makeDirs(path);
}

// ---------------------------------------------------------------------------
// What is copied.

TEST(CopyTree, CopiesDirectoriesAndRegularFilesOnly) {
  if (std::string why = test::rootMissing("make device nodes"); !why.empty()) GTEST_SKIP() << why;
  // The sizes put the end of a file both on and off a block boundary: 32768 and 65536 are whole
  // multiples of 32768, while 100003 is three such blocks and 1699 bytes more. The last entries
  // are the kinds that must not be copied.
  const std::vector<Node> nodes = {
      {"empty", 'f', 0664, 0},
      {"one_buffer", 'f', 0755, 32768},
      {"two_buffers", 'f', 0600, 65536},
      {"odd_size", 'f', 0640, 100003},
      {"setuid", 'f', 04755, 10},
      {"setgid", 'f', 02755, 10},
      {"sticky", 'f', 01644, 10},
      {".env", 'f', 0600, 5},
      {".gitignore", 'f', 0644, 7},
      {"app", 'd', 0700},
      {"app/main.py", 'f', 0644, 100},
      {"app/.hidden", 'd', 0777},
      {"app/.hidden/x", 'f', 0444, 3},
      {"read_only", 'd', 0555},
      {"read_only/y", 'f', 0666, 3},
      {"empty_dir", 'd', 0750},
      {"link_to_file", 'l', 0, 0, "one_buffer"},
      {"link_to_dir", 'l', 0, 0, "app"},
      {"dangling", 'l', 0, 0, "nowhere"},
      {"pipe", 'p'},
      {"sock", 's'},
      {"null", 'c'},
      {"loop0", 'b'},
  };
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  build(t, nodes);
  // Each umask gives another expected mode for the same file: 0664 becomes 0644 under 022, 0600
  // under 077, stays 0664 under 0 and becomes 0640 under 027.
  for (mode_t umask : {022, 077, 0, 027}) {
    SCOPED_TRACE("umask " + std::to_string(umask));
    const std::string out = prefix.work() + "/out";
    // The files of the previous pass have to go, or the run would find its names taken and exit
    // with 1.
    removeTree(out);
    RunResult r = prefix.run({"init", "--type", "t", "--target", "out"}, {.umask = umask});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // The match is exact, so a run that prints a notice about the entries it passes over, such as
    // the links or the pipe, fails here.
    EXPECT_EQ(r.err, progress("t")) << printable(r.err);
    // The target itself is made like every other directory.
    EXPECT_EQ(modeOf(out), S_IFDIR | (0755 & ~umask));
    EXPECT_EQ(tree(out), expectedCopy(nodes, umask));
    expectSameFiles(t, out, nodes);
    EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
  }
}

TEST(CopyTree, CopiesManyLongNamesAndADeepTree) {
  std::vector<Node> nodes = {{"many", 'd', 0755}};
  // 300 records of 224 bytes: dozens of 1024-byte listing reads.
  for (int i = 0; i < 300; ++i) {
    char prefix[16];
    // Three digits hold every number up to 299, so each name is 4 + 196 = 200 bytes. With 19 bytes
    // of record header and the closing null that makes 220, rounded up to 224; four such records
    // fit in 1024 bytes, so the listing takes about 75 reads.
    std::snprintf(prefix, sizeof prefix, "%03d-", i);
    // The size is the file's number, so a file copied under a neighbour's name shows up in the
    // listing as well as in the contents.
    nodes.push_back({"many/" + std::string(prefix) + std::string(196, 'n'), 'f', 0644, static_cast<size_t>(i)});
  }
  std::string deep;
  for (int level = 0; level < 60; ++level) {
    // The path grows by one component per pass: level0, level0/level1 and so on. At 60 levels it
    // is 469 bytes long, so the tree is deep but its paths stay well below the system's limit.
    deep += (level ? "/" : "") + std::string("level") + std::to_string(level);
    nodes.push_back({deep, 'd', 0755});
    nodes.push_back({deep + "/.keep", 'f', 0644, static_cast<size_t>(level)});
  }
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  build(t, nodes);
  RunResult r = prefix.run({"init", "--type", "t", "--target", "out"}, {.umask = 022});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, progress("t")) << printable(r.err);
  const std::string out = prefix.work() + "/out";
  EXPECT_EQ(tree(out), expectedCopy(nodes, 022));
  expectSameFiles(t, out, nodes);
}

// ---------------------------------------------------------------------------
// Clashes with what the target already holds.

struct ClashCase {
  const char* what;
  // Runs on an empty target before the copy starts and puts the clashing entry in place.
  std::function<void(const std::string& out)> prepare;
  std::string message;  ///< empty: the copy succeeds
  // Runs after the status and the output have been compared, and looks at what the run left in the
  // target.
  std::function<void(const std::string& out)> check;
  bool pkg_already_made = false;  ///< the mkdirat of pkg is made to succeed without doing anything
};

// The rule under test: a name that is held stops the run with a message and its holder stays as it
// was. The one exception is a link at a file's name that leads nowhere, which the copy replaces. A
// dangling link at a directory's name still counts as taken.
TEST(CopyTree, NeverOverwritesWhatTheTargetHolds) {
  const std::vector<Node> nodes = {
      {"main.py", 'f', 0644, 40},
      {"pkg", 'd', 0755},
      {"pkg/mod.py", 'f', 0644, 50},
      {"pkg/inner", 'd', 0755},
      {"pkg/inner/x.py", 'f', 0644, 60},
  };
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  build(t, nodes);
  const std::string MINE = "mine\n";
  auto unchanged = [&](const std::string& path) {
    // Captures by value, because path refers to a temporary that is gone by the time the check is
    // called. The helpers below copy their arguments for the same reason.
    return [=](const std::string& out) { EXPECT_EQ(readFile(out + "/" + path), MINE) << path; };
  };
  auto emptyDir = [](const std::string& path) {
    return [=](const std::string& out) {
      // modeOf reports a link as a link, as linkStays relies on, so this also fails if the
      // directory has been replaced by a link to one.
      EXPECT_TRUE(S_ISDIR(modeOf(out + "/" + path))) << path;
      EXPECT_EQ(listTree(out + "/" + path), std::vector<std::string>{}) << "written through " << path;
    };
  };
  auto linkStays = [](const std::string& path) {
    return [=](const std::string& out) { EXPECT_TRUE(S_ISLNK(modeOf(out + "/" + path))) << path; };
  };
  // Joins two checks into one and runs them in the order given, for cases where the link and what
  // it leads to must both be intact.
  auto both = [](auto a, auto b) {
    return [=](const std::string& out) {
      a(out);
      b(out);
    };
  };
  auto replacedBy = [&](const std::string& missing) {
    // The path is captured by value, while t is captured by reference and lives as long as the
    // test. The check wants the whole template copied, main.py turned into a regular file, and
    // nothing made at the place the link pointed to.
    return [&, missing](const std::string& out) {
      EXPECT_EQ(listTree(out + "/pkg"), std::vector<std::string>({"d inner/", fileLine("inner/x.py", 60, 0644),
                                                                   fileLine("mod.py", 50, 0644)}));
      EXPECT_TRUE(S_ISREG(modeOf(out + "/main.py")));
      EXPECT_TRUE(readFile(out + "/main.py") == readFile(t + "/main.py"));
      EXPECT_FALSE(exists(missing)) << "written through the link: " << missing;
    };
  };
  const std::string outside = prefix.root() + "/outside";
  // The directory exists and only the file in it is missing, so a copy that opened main.py through
  // the link would really create the file there and be noticed.
  makeDirs(outside);

  const ClashCase cases[] = {
      {"file name held by a file", [&](const std::string& out) { writeFile(out + "/main.py", MINE); },
       fileExists("main.py"), unchanged("main.py")},
      {"file name held by a directory", [](const std::string& out) { makeDirs(out + "/main.py"); },
       fileExists("main.py"), emptyDir("main.py")},
      {"file name held by a link to a file",
       [&](const std::string& out) {
         writeFile(out + "/mine.txt", MINE);
         // The link's text is relative and so resolves inside the target, to the file written just
         // before it.
         makeSymlink("mine.txt", out + "/main.py");
       },
       fileExists("main.py"), both(linkStays("main.py"), unchanged("mine.txt"))},
      {"file name held by a link to a directory",
       [](const std::string& out) {
         makeDirs(out + "/somewhere");
         makeSymlink("somewhere", out + "/main.py");
       },
       fileExists("main.py"), emptyDir("somewhere")},
      {"directory name held by a file", [&](const std::string& out) { writeFile(out + "/pkg", MINE); },
       directoryExists("pkg"), unchanged("pkg")},
      {"directory name held by a directory",
       [&](const std::string& out) {
         makeDirs(out + "/pkg");
         writeFile(out + "/pkg/keep", MINE);
       },
       directoryExists("pkg"),
       [&](const std::string& out) {
         // The listing must hold keep and nothing else: a mod.py or inner beside it would mean
         // that the run had carried on into a directory it did not make.
         EXPECT_EQ(listTree(out + "/pkg"), std::vector<std::string>{fileLine("keep", MINE.size(), 0644)})
             << "merged into an existing directory";
       }},
      {"directory name held by a link to a directory",
       [](const std::string& out) {
         makeDirs(out + "/somewhere");
         makeSymlink("somewhere", out + "/pkg");
       },
       directoryExists("pkg"), emptyDir("somewhere")},
      {"directory name held by a dangling link", [](const std::string& out) { makeSymlink("missing", out + "/pkg"); },
       directoryExists("pkg"),
       [](const std::string& out) { EXPECT_FALSE(exists(out + "/missing")) << "created through the link"; }},
      {"file clash inside a directory shows the bare name",
       [&](const std::string& out) {
         // The run takes pkg for a directory it has just made, goes into it and meets mod.py
         // there. The message is expected to say mod.py, not pkg/mod.py.
         makeDirs(out + "/pkg");
         writeFile(out + "/pkg/mod.py", MINE);
       },
       fileExists("mod.py"),
       unchanged("pkg/mod.py"), true},
      {"directory clash inside a directory shows the bare name",
       [](const std::string& out) { makeDirs(out + "/pkg/inner"); }, directoryExists("inner"), emptyDir("pkg/inner"),
       true},
      {"dangling link at a file name",
       [](const std::string& out) { makeSymlink("missing.py", out + "/main.py"); }, "",
       replacedBy(prefix.work() + "/out/missing.py")},
      {"dangling link into another directory",
       [&](const std::string& out) { makeSymlink(outside + "/main.py", out + "/main.py"); }, "",
       replacedBy(outside + "/main.py")},
      {"link to itself at a file name", [](const std::string& out) { makeSymlink("main.py", out + "/main.py"); }, "",
       replacedBy(prefix.work() + "/out/nothing")},
      {"loop of two links at a file name",
       [](const std::string& out) {
         // main.py leads to loop and loop leads back, so following either fails without reaching a
         // file. Only the link at the template's name is replaced; loop must stay. Such links have
         // no destination that could be written to, so replacedBy gets a name that nothing
         // creates.
         makeSymlink("loop", out + "/main.py");
         makeSymlink("main.py", out + "/loop");
       },
       "", both(replacedBy(prefix.work() + "/out/nothing"), linkStays("loop"))},
  };
  const std::vector<std::string> words = {"init", "--type", "t", "--target", "out"};
  for (const ClashCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = prefix.work() + "/out";
    // Both branches below start from the same state: an emptied target with only this case's entry
    // in it.
    auto prepare = [&] {
      resetDir(out);
      c.prepare(out);
    };
    RunResult r;
    // With pkg already there, an ordinary run would stop at pkg itself and the clash further down
    // could not be reached. Faking the success of that one mkdirat leads the run into the prepared
    // directory; the match on the name leaves the mkdirat of inner real.
    if (c.pkg_already_made) {
      r = runInjected(prefix, words, {{"mkdirat", "retval=0", callWith("mkdirat", "\"pkg\"")}}, prepare,
                      {.umask = 022})
              .result;
    } else {
      prepare();
      r = prefix.run(words, {.umask = 022});
    }
    // The status follows from the message: a case that expects text expects failure, and a case
    // without text expects the copy to finish.
    EXPECT_EQ(r.exit_code, c.message.empty() ? 0 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress("t") + c.message) << printable(r.err);
    c.check(out);
    EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Faults of the listing and of the destination's file system.

TEST(CopyTree, ListingFailuresStopSilentlyAfterTheEmptyCopy) {
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  build(t, {{"sub", 'd', 0755}, {"sub/b.txt", 'f', 0644, 10}});
  const std::string out = prefix.work() + "/out";
  // Picks the handle by the call that opened it, so that listing the top of the template works and
  // only the listing of sub fails. The directory sub has then already been made in the target.
  const std::string SOURCE_SUB = "\"sub\", O_RDONLY|O_CLOEXEC|O_DIRECTORY)";
  const std::pair<const char*, int> cases[] = {
      {"error=EACCES", 1},
      {"error=EIO", 1},
      {"error=EINTR", 1},  // only the opens repeat an interrupted call
      {"error=ENOENT", 0},  // removed while listed: counts as fully listed
  };
  for (const auto& [action, status] : cases) {
    SCOPED_TRACE(action);
    Traced run = runInjected(prefix, {"init", "--type", "t", "--target", "out"},
                             {{"getdents64", action, callOnFd("getdents64", SOURCE_SUB)}}, [&] { removeTree(out); });
    EXPECT_EQ(run.result.exit_code, status);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, progress("t")) << printable(run.result.err);
    // The copy of sub is there but empty in all four cases. Even where the run ends with 0, b.txt
    // is missing, as the listing failed before it gave a name.
    EXPECT_EQ(listTree(out), std::vector<std::string>{"d sub/"});
  }
}

// One small or read-only tmpfs and the template to copy onto it. Each case expects status 1; an
// empty message means that the run stops with nothing after its progress line.
struct MountCase {
  const char* what;
  const char* options;
  unsigned long flags;
  const char* template_name;
  std::string message;
};

// A failure to make a directory is reported with its reason, while a failure to write a file ends
// the run silently. In both cases the target has to be empty afterwards.
TEST(CopyTree, DestinationFileSystemFaultsLeaveNothingPartial) {
  if (std::string why = test::rootMissing("mount a tmpfs"); !why.empty()) GTEST_SKIP() << why;
  Prefix prefix;
  build(prefix.templates() + "/big", {{"big.bin", 'f', 0644, 200000}});
  build(prefix.templates() + "/file", {{"a.txt", 'f', 0644, 10}});
  build(prefix.templates() + "/dir", {{"app", 'd', 0755}, {"app/a.txt", 'f', 0644, 10}});
  // The limits are chosen so that the first thing made is what fails: 200000 bytes do not fit in
  // 64k, which is 65536, and with nr_inodes=1 the root directory of the tmpfs uses up the only
  // inode.
  const MountCase cases[] = {
      {"no space for the bytes", "size=64k", 0, "big", ""},
      {"no inode for the temporary file", "nr_inodes=1", 0, "file", ""},
      {"no inode for a directory", "nr_inodes=1", 0, "dir", directoryNotCreated("app", "NoSpaceLeft")},
      {"read-only, a file", "size=64k", MS_RDONLY, "file", ""},
      {"read-only, a directory", "size=64k", MS_RDONLY, "dir", directoryNotCreated("app", "ReadOnlyFileSystem")},
  };
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mount_point = prefix.root() + "/mnt";
    TmpfsMount mount(mount_point, c.options, c.flags);
    // The test must stop here if the mount failed, since the copy would otherwise go to an
    // ordinary directory and succeed.
    ASSERT_TRUE(mount.mounted()) << mount.failure();
    RunResult r = prefix.run({"init", "--type", c.template_name, "--target", mount_point});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress(c.template_name) + c.message) << printable(r.err);
    // Read while the tmpfs is still mounted, so the bytes of big.bin that did fit would be seen
    // here, under its own name or a temporary one.
    EXPECT_EQ(listTree(mount_point), std::vector<std::string>{});
  }
}

struct NobodyCase {
  const char* what;
  const char* template_name;
  bool target_writable;
  std::string message;
  std::vector<std::string> left;
};

// Root passes over permission bits, so these faults only show when the run has another user. The
// templates and targets are made by root, and nobody gets at them through the bits for others.
TEST(CopyTree, PermissionFaultsAsNobody) {
  if (std::string why = test::rootMissing("run tesvo as nobody through setpriv"); !why.empty()) GTEST_SKIP() << why;
  Prefix prefix;
  build(prefix.templates() + "/dir", {{"app", 'd', 0755}, {"app/a.txt", 'f', 0644, 10}});
  build(prefix.templates() + "/file", {{"a.txt", 'f', 0644, 10}});
  build(prefix.templates() + "/secret", {{"secret.txt", 'f', 0600, 10}});
  // Mode 0311 gives no one read permission but lets everyone search: nobody can enter sub and
  // cannot list it. The copy of sub is made before its listing fails, which is why this case
  // leaves an empty sub behind.
  build(prefix.templates() + "/locked", {{"sub", 'd', 0311}, {"sub/b.txt", 'f', 0644, 10}});
  const NobodyCase cases[] = {
      {"directory in an unwritable target", "dir", false, directoryNotCreated("app", "AccessDenied"), {}},
      {"file in an unwritable target", "file", false, "", {}},
      {"unreadable template file", "secret", true, "", {}},
      {"unlistable template subdirectory", "locked", true, "", {"d sub/"}},
  };
  for (const NobodyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = prefix.work() + "/out";
    resetDir(out);
    // Handing the target over makes the template the only obstacle in the last two cases. In the
    // first two it stays with root, so that creating anything in it fails.
    if (c.target_writable) {
      ASSERT_EQ(::chown(out.c_str(), NOBODY, NOBODY), 0);
    }
    RunResult r = prefix.run({"init", "--type", c.template_name, "--target", "out"}, asNobody());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress(c.template_name) + c.message) << printable(r.err);
    EXPECT_EQ(listTree(out), c.left);
  }
}

// ---------------------------------------------------------------------------
// Runs that share a target, and a target inside its template.

TEST(CopyTree, ConcurrentRunsNeverOverwriteOrLeaveHalfFiles) {
  // "flat" has a few large files only, so that the runs are at the same name
  // at the same time; "mixed" has many small ones and directories, which only
  // one run can make.
  std::map<std::string, std::vector<Node>> templates;
  // The sizes are 2097152 and 2097153 bytes, large enough for the runs to overlap while writing,
  // and different so that a mix-up shows in the listing.
  for (int i = 0; i < 2; ++i) templates["flat"].push_back({"big" + std::to_string(i), 'f', 0644, (2u << 20) + i});
  for (int i = 0; i < 60; ++i)
    templates["mixed"].push_back({"f" + std::to_string(i), 'f', 0644, static_cast<size_t>(i * 1499 % 70001)});
  // Each directory is added before its ten files, so a parent precedes its children in the list.
  // The file sizes go from 0 to 71271.
  for (int d = 0; d < 6; ++d) {
    templates["mixed"].push_back({"d" + std::to_string(d), 'd', 0755});
    for (int i = 0; i < 10; ++i)
      templates["mixed"].push_back(
          {"d" + std::to_string(d) + "/g" + std::to_string(i), 'f', 0600, static_cast<size_t>(i * 7919)});
  }
  Prefix prefix;
  for (const auto& [name, nodes] : templates) build(prefix.templates() + "/" + name, nodes);
  const std::string out = prefix.work() + "/out";
  for (int round = 0; round < 20; ++round) {
    const std::string name = round % 2 ? "mixed" : "flat";
    const std::vector<Node>& nodes = templates[name];
    const std::vector<std::string> full = expectedCopy(nodes, 022);
    SCOPED_TRACE(name + " round " + std::to_string(round));
    // The runs also have to compete for making the target itself, as it does not exist when they
    // start.
    removeTree(out);
    // Each run waits at a pipe for its line; the four lines go out at once.
    const std::string gate = prefix.root() + "/gate";
    ::unlink(gate.c_str());
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Opening the pipe for both reading and writing does not wait for another process on Linux.
    // Holding it open also means that a shell can open its end at once and that a reader waits for
    // its line and does not meet the end of the data.
    UniqueFd gate_fd(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
    // The vector has its full size before the first thread starts and is not resized, because each
    // thread writes through a reference to its own element.
    std::vector<RunResult> results(4);
    std::vector<std::thread> runs;
    for (RunResult& result : results) {
      runs.emplace_back([&] {
        // The shell gets the pipe as $0 and the command of the run as its arguments. It takes one
        // line, reading byte by byte so that the others' lines stay in the pipe, and then exec
        // puts the run in its place, so the status is that of the run.
        result = prefix.run({"init", "--type", name, "--target", "out"},
                            {.wrapper = {"sh", "-c", "read -r line < \"$0\"; exec \"$@\"", gate}, .umask = 022});
      });
    }
    // Gives the four shells time to reach their read. One that is later still finds its line
    // waiting in the pipe; it only competes less closely.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(gate_fd.get(), "\n\n\n\n", 4), 4);
    for (std::thread& run : runs) run.join();

    int successes = 0;
    for (const RunResult& r : results) {
      EXPECT_EQ(r.out, "");
      if (r.exit_code == 0) {
        ++successes;
        EXPECT_EQ(r.err, progress(name)) << printable(r.err);
      } else {
        // Beaten to a name: its message, or silence when the rename found it taken.
        EXPECT_EQ(r.exit_code, 1);
        bool explained = r.err == progress(name);
        for (const Node& node : nodes) {
          // Messages show the bare name, so d3/g7 is looked up as g7. For a path without a slash
          // rfind returns npos, and adding 1 wraps it to 0, which keeps the whole path.
          const std::string entry = node.path.substr(node.path.rfind('/') + 1);
          explained = explained || r.err == progress(name) + (node.kind == 'd' ? directoryExists(entry)
                                                                                 : fileExists(entry));
        }
        EXPECT_TRUE(explained) << printable(r.err);
      }
    }
    // A successful run has made every name itself, so two cannot both succeed. None may succeed
    // either, when two runs each lose a different name to the other.
    EXPECT_LE(successes, 1);
    std::vector<std::string> present = tree(out);
    for (const std::string& line : present) {
      // A line holds the size and the mode along with the path, so a half-written file matches no
      // line of the full listing even though its name is right.
      EXPECT_TRUE(std::binary_search(full.begin(), full.end(), line)) << "not in the template: " << line;
    }
    if (successes == 1) {
      EXPECT_EQ(present, full);
    }
    // Names that no run got to are passed over here, which suits rounds in which every run stopped
    // early.
    expectSameFiles(prefix.templates() + "/" + name, out, nodes);
    EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
  }
}

// The copy has to leave its own output out when it meets it in the template. The targets reach
// this by a relative path, an absolute path below sub, and a working directory deep inside the
// template.
TEST(CopyTree, TargetInsideTheTemplateGetsTheTemplateWithoutItself) {
  const std::vector<Node> nodes = {
      {"a.txt", 'f', 0644, 10},         {"sub", 'd', 0755},
      {"sub/b.txt", 'f', 0644, 20},     {"sub/deeper", 'd', 0755},
      {"sub/deeper/c.txt", 'f', 0644, 30},
  };
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  build(t, nodes);
  struct Target {
    std::string target;
    std::string cwd;  ///< empty: the prefix's work directory
  };
  const Target targets[] = {
      {"../templates/t/out", ""},
      {t + "/sub/out", ""},
      {"out", t + "/sub/deeper"},
  };
  for (const Target& c : targets) {
    SCOPED_TRACE(c.target);
    const std::vector<std::string> before = listTree(t);
    // A copy that descended into its own output would keep finding new directories; timeout ends
    // such a run, and its status is then not 0.
    RunResult r = prefix.run({"init", "--type", "t", "--target", c.target},
                             {.wrapper = {"timeout", "60"}, .umask = 022, .cwd = c.cwd});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress("t")) << printable(r.err);
    const std::string base = c.cwd.empty() ? prefix.work() : c.cwd;
    // Works out where the run put its output, from the same base the run uses: a relative target
    // starts at the case's directory, or at the work directory when the case names none.
    const std::string out = c.target.starts_with("/") ? c.target : base + "/" + c.target;
    // The nodes contain no entry called out, so one at any level of the copy fails this
    // comparison, for example sub/out inside the copy made at sub/out.
    EXPECT_EQ(tree(out), expectedCopy(nodes, 022));
    expectSameFiles(t, out, nodes);
    // Nothing but the target was added to the template.
    removeTree(out);
    EXPECT_EQ(listTree(t), before);
  }
}

TEST(CopyTree, TargetInsideTheTemplateStopsWhenItCannotBeRecognised) {
  // Without the identity of the target, or of a template directory, the copy
  // cannot tell whether it is about to descend into its own output: it stops.
  const std::vector<Node> nodes = {{"a.txt", 'f', 0644, 10}, {"sub", 'd', 0755}, {"sub/b.txt", 'f', 0644, 20}};
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  build(t, nodes);
  const std::string out = t + "/out";
  // The two faults hit the two sides of the comparison: the stat on the target's own handle, and
  // the stat of the entry out met while the template is listed.
  const std::pair<const char*, Injection> cases[] = {
      {"the target's identity",
       {"newfstatat", "error=EIO", callOnFd("newfstatat", "/out\", O_RDONLY|O_CLOEXEC|O_PATH")}},
      {"the template entry that is the target", {"newfstatat", "error=EACCES", callWith("newfstatat", "\"out\", ")}},
  };
  for (const auto& [what, injection] : cases) {
    SCOPED_TRACE(what);
    Traced run = runInjected(prefix, {"init", "--type", "t", "--target", "../templates/t/out"}, {injection},
                             [&] { removeTree(out); }, {.wrapper = {"timeout", "30"}, .umask = 022});
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, progress("t")) << printable(run.result.err);
    EXPECT_FALSE(exists(out + "/out")) << "the target was copied into itself";
    EXPECT_EQ(temporaryNames(t), std::vector<std::string>{});
  }
  removeTree(out);
  // With a umask of 0 expectedCopy takes no bits away, so it describes the template itself,
  // including its modes.
  EXPECT_EQ(tree(t), expectedCopy(nodes, 0)) << "the template itself changed";
}


// ---------------------------------------------------------------------------
// Depth, races with other processes, and listings without entry types.

// A chain of directories "d" under root, `depth` deep, made with relative calls
// so that no path limit applies, with bottom.txt in the last one.
void buildChain(const std::string& root, int depth) {
  makeDirs(root);
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Each step opens the new directory from the one above and then drops the older handle, so the
  // depth is not bounded by the handles of the test process. At 7000 levels the path would be
  // about 14000 bytes, more than the 4096 a single call accepts.
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << "level " << level;
    dir = UniqueFd(::openat(dir.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0) << "level " << level;
  }
  UniqueFd file(::openat(dir.get(), "bottom.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_EQ(::write(file.get(), "bottom\n", 7), 7);
}

// How deep the chain under root goes, and whether bottom.txt is at its end.
std::pair<int, bool> chainDepth(const std::string& root) {
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int depth = 0;
  while (true) {
    // Goes down until no real directory d is left. With O_NOFOLLOW a link of that name ends the
    // walk, so only directories that were truly made are counted.
    UniqueFd next(::openat(dir.get(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) break;
    dir = std::move(next);
    ++depth;
  }
  struct stat st;
  // The size has to be the 7 bytes that buildChain wrote, so an empty or cut-off file at the end
  // does not count as the bottom.
  bool bottom = ::fstatat(dir.get(), "bottom.txt", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_size == 7;
  return {depth, bottom};
}

// Removes a tree of any depth (rm works relative to each directory).
void removeDeep(const std::string& path) {
  RunResult r = runProcess({.argv = {"rm", "-rf", path}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(CopyTree, DeepTemplateIsCopiedUntilHandlesRunOut) {
  // Each level holds two handles: 7000 levels fit in 16384, not in 4096. The
  // call stack is the usual 8 MiB.
  constexpr int DEPTH = 7000;
  Prefix prefix;
  buildChain(prefix.templates() + "/deep", DEPTH);
  const std::string out = prefix.work() + "/out";
  // Two handles for each of 7000 levels are 14000, below 16384; with 4096 the run has to stop near
  // level 2048. The depth given for the second case is not compared, since only a successful run
  // is checked against it.
  const std::tuple<const char*, int, std::pair<int, bool>> cases[] = {
      {"16384", 0, {DEPTH, true}},
      {"4096", 1, {0, false}},
  };
  for (const auto& [handles, status, depth] : cases) {
    SCOPED_TRACE(std::string("handles: ") + handles);
    removeDeep(out);
    // The limits are set through prlimit on the run alone. The test process keeps its own, which
    // it needs to walk the result.
    RunResult r = prefix.run({"init", "--type", "deep", "--target", "out"},
                             {.wrapper = {"prlimit", std::string("--nofile=") + handles, "--stack=8388608"},
                              .umask = 022});
    // Running out of handles has to end in an ordinary status. A recursion that overflowed the
    // stack would appear here as a signal.
    EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
    EXPECT_EQ(r.exit_code, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress("deep")) << printable(r.err);
    std::pair<int, bool> copied = chainDepth(out);
    if (status == 0) {
      EXPECT_EQ(copied, depth);
    } else {
      // Stopped part way down, with nothing half-made at the bottom.
      EXPECT_GT(copied.first, 1000);
      // The expected stop near level 2048 lies well between the two bounds, which leaves room for
      // the handles the process holds for other purposes.
      EXPECT_LT(copied.first, DEPTH);
      EXPECT_FALSE(copied.second);
    }
  }
  removeDeep(out);
  removeDeep(prefix.templates() + "/deep");
}

TEST(CopyTree, LinkIntoADirectoryNobodyMaySearchCountsAsTaken) {
  if (std::string why = test::rootMissing("run tesvo as nobody through setpriv"); !why.empty()) GTEST_SKIP() << why;
  // The link's target exists; nobody cannot tell, as the stat through the
  // link fails with EACCES rather than ENOENT.
  Prefix prefix;
  build(prefix.templates() + "/t", {{"main.py", 'f', 0644, 40}});
  const std::string locked = prefix.root() + "/locked";
  // Only root may search this directory, so for nobody every lookup beneath it is refused.
  makeDirs(locked, 0700);
  writeFile(locked + "/main.py", "kept\n");
  const std::string out = prefix.work() + "/out";
  makeDirs(out);
  // With the target writable for nobody, a run that took the link for a dangling one could replace
  // it, and the checks below would show that.
  ASSERT_EQ(::chown(out.c_str(), NOBODY, NOBODY), 0);
  makeSymlink(locked + "/main.py", out + "/main.py");
  RunResult r = prefix.run({"init", "--type", "t", "--target", "out"}, asNobody({.umask = 022}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, progress("t") + fileExists("main.py")) << printable(r.err);
  EXPECT_TRUE(S_ISLNK(modeOf(out + "/main.py"))) << "the link was replaced";
  EXPECT_EQ(readFile(locked + "/main.py"), "kept\n");
  EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
}

// Holds once `seen` does, and a moment later: the run goes on at once from
// there into the held call, which lasts far longer than that moment.
std::function<bool()> shortlyAfter(std::function<bool()> seen) {
  // The condition is false at once when the event has not been seen, so that it can be asked
  // again. The holds last 1500000 microseconds, or 1.5 s; after the 0.3 s wait here about 1.2 s
  // remain in which to act. The condition is captured by value, as the returned function outlives
  // the parameter.
  return [=] {
    if (!seen()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  };
}
std::function<bool()> onceThere(std::string path) {
  return shortlyAfter([=] { return exists(path); });
}

TEST(CopyTree, DirectoryItMadeSwappedForALinkStopsTheCopy) {
  // Held just after the mkdirat of sub, the new directory is moved away and a
  // link to a directory outside takes its name.
  Prefix prefix;
  build(prefix.templates() + "/t", {{"sub", 'd', 0755}, {"sub/a.txt", 'f', 0644, 10}});
  const std::string out = prefix.work() + "/out";
  const std::string outside = prefix.root() + "/outside";
  auto prepare = [&] {
    removeTree(out);
    resetDir(outside);
  };
  // With a delay at exit the directory already exists on disk, but the run has not yet had the
  // result and so has not opened it. That is the gap in which the name can come to mean something
  // else.
  Traced run = runHeld(
      prefix, {"init", "--type", "t", "--target", "out"},
      {"mkdirat", "delay_exit=1500000", callWith("mkdirat", "\"sub\"")}, prepare, onceThere(out + "/sub"),
      [&] {
        // The rename keeps the directory in the target under another name, which frees the name
        // sub for the link.
        ASSERT_EQ(::rename((out + "/sub").c_str(), (out + "/moved").c_str()), 0);
        makeSymlink(outside, out + "/sub");
      },
      {.umask = 022});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, progress("t")) << printable(run.result.err);
  EXPECT_EQ(listTree(outside), std::vector<std::string>{}) << "written through the link";
  // Searches from the root of the prefix, so that it covers the directory that was moved away and
  // the one outside as well as the target.
  EXPECT_EQ(temporaryNames(prefix.root()), std::vector<std::string>{});
}

TEST(CopyTree, ListedFileSwappedBeforeItsOpenIsSkipped) {
  // Held at the exit of the template's first listing, a.txt is replaced by a
  // link to a file outside, or by a named pipe that no one writes to.
  Prefix prefix;
  const std::string t = prefix.templates() + "/t";
  const std::string out = prefix.work() + "/out";
  const std::string secret = prefix.root() + "/secret.txt";
  writeFile(secret, "outside bytes\n");
  const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
      {"a link", [&](const std::string& path) { makeSymlink(secret, path); }},
      {"a named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
  };
  for (const auto& [what, swap] : cases) {
    SCOPED_TRACE(what);
    // The swap alters the template, so each case has to rebuild it as well as remove the target.
    auto prepare = [&] {
      removeTree(out);
      removeTree(t);
      build(t, {{"a.txt", 'f', 0644, 10}, {"b.txt", 'f', 0644, 20}});
    };
    // At this point the listing has already been made, with a.txt as a regular file, so only the
    // later open can notice the change. Opening a pipe for reading waits until someone writes; if
    // the run did that, timeout would kill it after 20 seconds and the status would not be 0.
    Traced run = runHeld(
        prefix, {"init", "--type", "t", "--target", "out"},
        {"getdents64", "delay_exit=1500000", callOnFd("getdents64", "\"t\", O_RDONLY")}, prepare, onceThere(out),
        [&, swap = swap] {
          ASSERT_EQ(::unlink((t + "/a.txt").c_str()), 0);
          swap(t + "/a.txt");
        },
        {.wrapper = {"timeout", "-s", "KILL", "20"}, .umask = 022});
    // A file that changed its kind is treated like an entry that is not copied: no message, no
    // failure, and b.txt after it is still copied.
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, progress("t")) << printable(run.result.err);
    EXPECT_EQ(listTree(out), std::vector<std::string>{fileLine("b.txt", 20, 0644)});
  }
}

TEST(CopyTree, DanglingLinkReplacedByAFileAfterTheCheckIsKept) {
  // Held at the exit of the stat that finds the link dangling, another process
  // puts its own file at the name.
  Prefix prefix;
  build(prefix.templates() + "/t", {{"main.py", 'f', 0644, 40}});
  const std::string out = prefix.work() + "/out";
  const std::string THEIRS = "their file\n";
  auto prepare = [&] {
    resetDir(out);
    makeSymlink("missing.py", out + "/main.py");
  };
  // The file is first written under a temporary name and then renamed without replacing; the link
  // makes that rename fail, and the held stat comes after it. A temporary name in the target
  // therefore shows that the run has got close to this point.
  Traced run = runHeld(
      prefix, {"init", "--type", "t", "--target", "out"},
      {"newfstatat", "delay_exit=1500000", callAfter("newfstatat", "RENAME_NOREPLACE", "\"main.py\", ", 2)},
      prepare,
      shortlyAfter([&] { return !temporaryNames(out).empty(); }),
      [&] {
        writeFile(out + "/.theirs", THEIRS);
        // The rename puts the finished file in the link's place in one step, so there is no moment
        // at which main.py is absent or half written.
        ASSERT_EQ(::rename((out + "/.theirs").c_str(), (out + "/main.py").c_str()), 0);
      },
      {.umask = 022});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, progress("t") + fileExists("main.py")) << printable(run.result.err);
  // The earlier finding that the link was dangling no longer holds, so the run must treat the name
  // as taken: the message and status are those of an ordinary clash.
  EXPECT_EQ(readFile(out + "/main.py"), THEIRS) << "their file was replaced";
  EXPECT_FALSE(exists(out + "/missing.py"));
  EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
}

TEST(CopyTree, RunsOnASmallStack) {
  // 64 KiB of stack, the environment and the arguments included: the copy's
  // buffers are kept elsewhere, so a deep tree and a file of several buffers
  // fit in it, in the sanitized build too.
  const std::vector<Node> nodes = {
      {"a.txt", 'f', 0644, 100000}, {"sub", 'd', 0755}, {"sub/deeper", 'd', 0755},
      {"sub/deeper/b.txt", 'f', 0600, 40000}, {"sub/c.txt", 'f', 0644, 0},
  };
  Prefix prefix;
  build(prefix.templates() + "/t", nodes);
  const std::string out = prefix.work() + "/out";
  RunResult r = prefix.run({"init", "--type", "t", "--target", "out"},
                           {.wrapper = {"prlimit", "--stack=65536"}, .umask = 022});
  // A stack that is too small ends the process by a signal and not by a status, which is why the
  // signal is printed on failure.
  EXPECT_EQ(r.exit_code, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, progress("t")) << printable(r.err);
  EXPECT_EQ(tree(out), expectedCopy(nodes, 022));
  EXPECT_EQ(temporaryNames(prefix.work()), std::vector<std::string>{});
}

TEST(CopyTree, DanglingLinkChangedDuringTheExchangeIsHandled) {
  // Held at the entry of the exchange that puts the copy in place of a
  // dangling link, the link goes away, or another process puts its own file
  // at the name and the run is told to stop just as the names are exchanged.
  Prefix prefix;
  build(prefix.templates() + "/t", {{"main.py", 'f', 0644, 40}});
  const std::string out = prefix.work() + "/out";
  const std::string THEIRS = "their file\n";
  // One event during the held exchange, with the way the run is expected to end and what main.py
  // must hold afterwards.
  struct Case {
    const char* what;
    std::function<void()> act;
    int signal;  ///< the run ends by it, or with status 0 when none
    std::function<void()> check;
  };
  // RENAME_EXCHANGE needs both names to exist, so once the link is gone it fails and a plain
  // rename has to follow. In the second case the exchange succeeds but gives the other process's
  // file the temporary name, and that file has to be back at main.py although SIGTERM arrived
  // meanwhile.
  const Case cases[] = {
      {"the link vanishes: the rename is made again", [&] { ASSERT_EQ(::unlink((out + "/main.py").c_str()), 0); }, 0,
       [&] { EXPECT_TRUE(readFile(out + "/main.py") == readFile(prefix.templates() + "/t/main.py")); }},
      {"another file takes the name, and the run is stopped",
       [&] {
         writeFile(out + "/.theirs", THEIRS);
         ASSERT_EQ(::rename((out + "/.theirs").c_str(), (out + "/main.py").c_str()), 0);
         // The process is looked up by its binary, since the run is started through timeout and
         // the signal is meant for the copying process itself.
         std::optional<pid_t> pid = runningProcess(prefix.binary());
         ASSERT_TRUE(pid);
         ASSERT_EQ(::kill(*pid, SIGTERM), 0);
       },
       SIGTERM, [&] { EXPECT_EQ(readFile(out + "/main.py"), THEIRS) << "their file is gone"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The delay at entry means that the names have not been exchanged when the event happens. The
    // temporary file is complete by then, and its name in the target tells the test that it may
    // act.
    Traced run = runHeld(
        prefix, {"init", "--type", "t", "--target", "out"},
        {"renameat2", "delay_enter=1500000", callWith("renameat2", "RENAME_EXCHANGE")},
        [&] {
          resetDir(out);
          makeSymlink("missing.py", out + "/main.py");
        },
        shortlyAfter([&] { return !temporaryNames(out).empty(); }), c.act,
        {.wrapper = {"timeout", "-s", "KILL", "20"}, .umask = 022});
    EXPECT_EQ(run.result.signal, c.signal) << "status " << run.result.exit_code;
    // An exit status is only meaningful for a run that ended by itself, so it is left unchecked
    // for the one stopped by a signal.
    if (c.signal == 0) {
      EXPECT_EQ(run.result.exit_code, 0);
    }
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, progress("t")) << printable(run.result.err);
    c.check();
    EXPECT_FALSE(exists(out + "/missing.py"));
    EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
  }
}

// An ext2 file system without the filetype feature, whose listings give every
// entry the type byte 0, made from a directory and mounted read-only through a
// loop device for one test.
class UntypedMount {
 public:
  // Checks the prerequisites, builds the image and mounts it, stopping at the first step that
  // fails. An empty failure_ afterwards means that the file system is mounted, and the destructor
  // depends on that.
  UntypedMount(const std::string& from, const std::string& image, const std::string& point) : point_(point) {
    failure_ = loopDeviceMissing();
    if (failure_.empty()) failure_ = toolMissing("mkfs.ext2", "e2fsprogs");
    if (!failure_.empty()) return;
    // The option ^filetype switches the feature off, and -d fills the image from the source
    // directory, so nothing has to be written after mounting. -F is there because the image is an
    // ordinary file and not a block device.
    RunResult made = runProcess({.argv = {"mkfs.ext2", "-q", "-F", "-O", "^filetype", "-d", from, image, "4M"}});
    if (made.exit_code != 0) {
      failure_ = "mkfs.ext2 failed: " + made.out + made.err;
      return;
    }
    makeDirs(point);
    RunResult mounted = runProcess({.argv = {"mount", "-o", "loop,ro", image, point}});
    if (mounted.exit_code != 0) failure_ = "cannot mount a loop device: " + mounted.out + mounted.err;
  }
  ~UntypedMount() {
    // Unmounts only what the constructor did mount; after any failure there is nothing to undo.
    if (failure_.empty()) runProcess({.argv = {"umount", point_}});
  }
  // A copy would unmount the same point a second time.
  UntypedMount(const UntypedMount&) = delete;
  UntypedMount& operator=(const UntypedMount&) = delete;

  const std::string& failure() const { return failure_; }

 private:
  std::string point_;
  std::string failure_;
};

TEST(CopyTree, ListingWithoutEntryTypesCopiesByEachEntrysStatus) {
  if (std::string why = test::rootMissing("mount an ext2 image through a loop device"); !why.empty()) GTEST_SKIP() << why;
  const std::vector<Node> nodes = {
      {"a.txt", 'f', 0644, 10},      {"run.sh", 'f', 0755, 30},      {"sub", 'd', 0755},
      {"sub/b.txt", 'f', 0600, 40000}, {"sub/deeper", 'd', 0755},    {"sub/deeper/c.txt", 'f', 0644, 0},
      {"link", 'l', 0, 0, "a.txt"},  {"pipe", 'p', 0644},
  };
  Prefix prefix;
  const std::string source = prefix.root() + "/source";
  build(source, nodes);
  // Declared after the prefix and so destroyed before it: the file system is unmounted while the
  // directory that holds its mount point still exists.
  UntypedMount mount(source, prefix.root() + "/untyped.img", prefix.templates() + "/t");
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  {
    // Confirms the premise first: if the mounted file system did report types, the copy below
    // would pass without using the status of each entry. The braces close the handle before the
    // copy starts.
    UniqueFd top = openListing(prefix.templates() + "/t");
    DirListing it(top.get());
    while (Result<std::optional<DirEntry>> entry = nextEntry(it)) {
      // An empty optional marks the end of the listing, while a failed read ends the loop through
      // its condition.
      if (!*entry) break;
      EXPECT_EQ((*entry)->kind, EntryKind::Unknown) << (*entry)->name << " has a type: no fault shown here";
    }
  }
  const std::string out = prefix.work() + "/out";
  RunResult r = prefix.run({"init", "--type", "t", "--target", "out"}, {.umask = 022});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, progress("t")) << printable(r.err);
  std::vector<std::string> copied = tree(out);
  std::erase(copied, "d lost+found/");  // made by mkfs, root-only: copied as an empty directory
  // The link and the pipe are missing from the expected lines, so they must be told apart from
  // files by their status alone.
  EXPECT_EQ(copied, expectedCopy(nodes, 022));
  expectSameFiles(source, out, nodes);

  // A failed stat of such an entry stops the copy silently.
  removeTree(out);
  // Without a type the run cannot know whether a.txt is a file or a directory until the stat
  // answers, so the failure has to stop it with status 1 and not be taken for an entry to skip.
  Traced run = runInjected(prefix, {"init", "--type", "t", "--target", "out"},
                           {{"newfstatat", "error=EIO", callWith("newfstatat", "\"a.txt\", ")}},
                           [&] { removeTree(out); }, {.umask = 022});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(run.result.err, progress("t")) << printable(run.result.err);
  EXPECT_EQ(temporaryNames(out), std::vector<std::string>{});
}

}  // namespace
}  // namespace tesvo
