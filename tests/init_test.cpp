// The init command: its option scan, and the real binary run from an
// install-like prefix with small template fixtures, through its success path
// and each failure it explains itself.

#include "generate/init.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "args.hpp"
#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace tesvo {
namespace {

using test::exists;
using test::listTree;
using test::makeDirs;
using test::modeOf;
using test::Prefix;
using test::printable;
using test::readFile;
using test::RunResult;
using test::RunSpec;
using test::writeFile;

using Tree = std::vector<std::string>;

using test::noSuchTemplate;
using test::progress;
using test::targetNotOpenable;

// Fixtures: "clean" holds a file and a subdirectory with an executable file;
// "api" one file; PREFIX/extra sits outside the templates root.
void addFixtures(const Prefix& prefix) {
  const std::string t = prefix.templates();
  makeDirs(t + "/clean/sub");
  writeFile(t + "/clean/clean.txt", "clean\n", 0644);
  writeFile(t + "/clean/sub/tool.sh", "#!/bin/sh\n", 0755);
  makeDirs(t + "/api");
  writeFile(t + "/api/api.txt", "api\n", 0644);
  // This lies beside the templates directory, so the type "../extra" reaches it.
  makeDirs(prefix.root() + "/extra");
  writeFile(prefix.root() + "/extra/extra.txt", "extra\n", 0644);
}

// listTree lines of the clean fixture copied at `at` ("" or "dir/") under umask.
Tree cleanCopy(const std::string& at, mode_t umask = 022) {
  char file[16], exe[16];
  // Umask 022 changes neither mode; umask 027 turns 0644 into 0640 and 0755 into 0750.
  std::snprintf(file, sizeof file, "%04o", 0644 & ~umask);
  std::snprintf(exe, sizeof exe, "%04o", 0755 & ~umask);
  // A file line holds path, size and mode, a directory line just the path with a slash. The sizes
  // 6 and 10 are the lengths of "clean\n" and "#!/bin/sh\n", so a change to the fixture text must
  // be repeated here. The order must match that of listTree, as callers compare without sorting.
  return {"f " + at + "clean.txt 6 " + file, "d " + at + "sub/", "f " + at + "sub/tool.sh 10 " + exe};
}

Tree concat(Tree a, const Tree& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both sides go through printable, so a mismatch in control characters can be read in the failure
// message.
void expectRun(const RunResult& r, int status, const std::string& err) {
  EXPECT_EQ(r.exit_code, status);
  EXPECT_EQ(printable(r.err), printable(err));
  EXPECT_EQ(r.out, "") << "nothing goes to standard output";
}

// ---------------------------------------------------------------------------
// Option scan

TEST(ScanInitOptions, ValuesAreTheWordsThemselves) {
  struct Case {
    std::vector<std::string> words;
    int arch_word;  // index of the word arch must view, or -1 for "clean"
    int target_word;  // likewise, -1 for "."
  };
  // The rules behind the rows: an option takes the next word whatever it looks like, so in "--type
  // --target out" the type is "--target" and "out" is a stray word. The last use wins, and an
  // option with no word after it brings back the default, even after an earlier value. Spellings
  // such as "--type=api", "--TYPE" or "-type" are passed over like other stray words.
  const Case cases[] = {
      {{}, -1, -1},
      {{"--type"}, -1, -1},
      {{"--target"}, -1, -1},
      {{"--type", "api", "--type"}, -1, -1},
      {{"--type", "--target", "out"}, 1, -1},
      {{"--type=api", "x", "--target=y", "z"}, -1, -1},
      {{"--target", "a", "--target", "b"}, -1, 3},
      {{"--target", "a", "--target"}, -1, -1},
      {{"myapp", "--type", "api", "x", "--target", "t", "y"}, 2, 5},
      {{"--type", ""}, 1, -1},
      {{"--target", ""}, -1, 1},
      {{"--target", "--type", "api"}, -1, 1},
      {{"--TYPE", "api", "--type ", "api", "-type", "api"}, -1, -1},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& w : c.words) trace += "[" + w + "]";
    SCOPED_TRACE(trace);
    // argv needs writable strings, and the options view them in place, so this copy must outlive
    // both args and options.
    std::vector<std::string> storage = c.words;
    std::vector<char*> argv;
    for (auto& w : storage) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null. There is no program name either: word 0 is already
    // the first word to scan.
    Args args(static_cast<int>(storage.size()), argv.data());

    InitOptions options = scanInitOptions(args);
    if (c.arch_word < 0) {
      EXPECT_EQ(options.arch, "clean");
    } else {
      // Comparing pointers shows which word was taken, where equal text could also come from a
      // copy. In the "myapp" row, arch must point at word 2 and target at word 5.
      EXPECT_EQ(options.arch.data(), argv[c.arch_word]) << "arch must view its argument word in place";
      EXPECT_EQ(options.arch, c.words[c.arch_word]);
    }
    if (c.target_word < 0) {
      EXPECT_EQ(options.target, ".");
    } else {
      EXPECT_EQ(options.target.data(), argv[c.target_word]) << "target must view its argument word in place";
      EXPECT_EQ(options.target, c.words[c.target_word]);
    }
    EXPECT_FALSE(args.next().has_value()) << "the scan reads every word";
  }
}

TEST(InitCommand, AloneCopiesCleanIntoTheWorkingDirectory) {
  Prefix prefix;
  addFixtures(prefix);
  RunResult r = prefix.run({"init"}, {.umask = 022});
  expectRun(r, 0, progress("clean"));
  // The listings can be equal because umask 022 takes nothing from 0644 or 0755. They show names,
  // sizes and modes but not content, so the files are read as well.
  EXPECT_EQ(listTree(prefix.work()), listTree(prefix.templates() + "/clean"));
  EXPECT_EQ(readFile(prefix.work() + "/clean.txt"), "clean\n");
  EXPECT_EQ(readFile(prefix.work() + "/sub/tool.sh"), "#!/bin/sh\n");
}

TEST(InitCommand, OptionScanThroughTheBinary) {
  struct Case {
    std::vector<std::string> words;  // after "init"
    int status;
    std::string err;
    Tree work;  // the work directory afterwards
  };
  // Here the scan rules show as effects on disk. Of two targets only "b" is made, with no trace of
  // "a". An empty target is not taken for the working directory but fails to open. The rows that
  // fail expect an empty work directory, so nothing may be created before the error.
  const Case cases[] = {
      {{"--type"}, 0, progress("clean"), cleanCopy("")},
      {{"--type", "api", "--type"}, 0, progress("clean"), cleanCopy("")},
      {{"--type", "--target", "out"}, 1, noSuchTemplate("--target"), {}},
      {{"--type=api"}, 0, progress("clean"), cleanCopy("")},
      {{"--target", "a", "--target", "b"}, 0, progress("clean"), concat({"d b/"}, cleanCopy("b/"))},
      {{"--target", "a", "--target"}, 0, progress("clean"), cleanCopy("")},
      {{"myapp", "--type", "api", "extra"}, 0, progress("api"), {"f api.txt 4 0644"}},
      {{"--target", "--type", "api"}, 0, progress("clean"), concat({"d --type/"}, cleanCopy("--type/"))},
      {{"--type", "", "--target", "t"}, 1, noSuchTemplate(""), {}},
      {{"--target", ""}, 1, targetNotOpenable("", "FileNotFound"), {}},
      // The template name is not validated: it may lead out of the root.
      {{"--type", "../extra", "--target", "x"}, 0, progress("../extra"), {"d x/", "f x/extra.txt 6 0644"}},
  };
  for (const Case& c : cases) {
    std::string trace = "init";
    for (const auto& w : c.words) trace += " [" + w + "]";
    SCOPED_TRACE(trace);
    // A new prefix for each row, so the listing holds only what this run made.
    Prefix prefix;
    addFixtures(prefix);
    std::vector<std::string> words = {"init"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    RunResult r = prefix.run(words, {.umask = 022});
    expectRun(r, c.status, c.err);
    EXPECT_EQ(listTree(prefix.work()), c.work);
  }
}

// ---------------------------------------------------------------------------
// Template and target failures

TEST(InitCommand, TemplateThatCannotBeListedIsNotFound) {
  // Root is needed to hand the work directory to nobody and to start the program as that user.
  if (std::string why = test::rootMissing("run tesvo as nobody through setpriv"); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string template_name;
    std::function<void(const Prefix&)> setup;
    bool as_nobody;
  };
  const Case cases[] = {
      {"missing", "nope", [](const Prefix&) {}, false},
      {"a regular file", "file.txt",
       [](const Prefix& p) { writeFile(p.templates() + "/file.txt", "not a template\n"); }, false},
      {"unreadable by the user", "locked",
       [](const Prefix& p) {
         makeDirs(p.templates() + "/locked");
         writeFile(p.templates() + "/locked/x.txt", "x\n");
         // Mode 0311 gives other users the right to enter but not to read, so nobody can reach
         // x.txt by name yet cannot list the directory. Root would pass over these bits, hence the
         // run as nobody.
         chmod((p.templates() + "/locked").c_str(), 0311);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prefix prefix;
    addFixtures(prefix);
    c.setup(prefix);
    // The user may make the target, so only the template stops the run.
    ASSERT_EQ(chown(prefix.work().c_str(), test::NOBODY, test::NOBODY), 0);
    RunSpec how = c.as_nobody ? test::asNobody() : RunSpec{};
    how.umask = 022;

    // Neither t nor t/u exists yet, so a target made before the template was checked would show in
    // the listing.
    RunResult r = prefix.run({"init", "--type", c.template_name, "--target", "t/u"}, how);
    expectRun(r, 1, noSuchTemplate(c.template_name));
    EXPECT_EQ(listTree(prefix.work()), Tree{}) << "the target must not be made";

    // The same user and target with a readable template succeeds.
    RunResult control = prefix.run({"init", "--type", "clean", "--target", "t/u"}, how);
    expectRun(control, 0, progress("clean"));
    EXPECT_EQ(listTree(prefix.work()), concat({"d t/", "d t/u/"}, cleanCopy("t/u/")));
  }
}

TEST(InitCommand, TargetThatCannotBeOpenedReportsTheOpensError) {
  if (std::string why = test::rootMissing("run tesvo as nobody through setpriv"); !why.empty()) GTEST_SKIP() << why;
  // Too long in two ways on Linux: a single name may have 255 bytes, and a path 4096 including its
  // terminator.
  const std::string long_name(4096, 'n');
  struct Case {
    const char* name;
    std::string target;
    std::string reason;
    bool as_nobody;
  };
  // In the last row nobody cannot create locked/new, yet the expected reason is FileNotFound and
  // not a permission error: what is reported is the final open of the target, whose parents are
  // still missing.
  const Case cases[] = {
      {"an existing regular file", "file", "NotDir", false},
      {"below a regular file", "file/sub", "NotDir", false},
      {"4096 bytes long", long_name, "NameTooLong", false},
      {"under a directory the user cannot write", "locked/new/deep", "FileNotFound", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prefix prefix;
    addFixtures(prefix);
    writeFile(prefix.work() + "/file", "keep me\n", 0644);
    // Mode 0755 lets nobody enter the directory but not create anything in it.
    makeDirs(prefix.work() + "/locked", 0755);  // owned by root
    // Taken after the fixtures are in place, so the later comparison shows that a failed run
    // neither adds parent directories nor removes anything.
    const Tree before = listTree(prefix.work());
    RunSpec how = c.as_nobody ? test::asNobody() : RunSpec{};
    how.umask = 022;

    RunResult r = prefix.run({"init", "--target", c.target}, how);
    expectRun(r, 1, targetNotOpenable(c.target, c.reason));
    EXPECT_EQ(listTree(prefix.work()), before);
    EXPECT_EQ(readFile(prefix.work() + "/file"), "keep me\n");
  }
}

TEST(InitCommand, TargetPathIsMadeOrReused) {
  const std::string old_bytes = test::patternBytes(5000, 7);
  struct Case {
    const char* name;
    std::string target;  // "@" stands for the absolute work directory
    mode_t umask;
    Tree work;
  };
  // The rows list what should be in the work directory after the run. In the "keep" row the old
  // file stays among the copied ones, so the target is merged into and not emptied first.
  const Case cases[] = {
      {"missing parents, umask 027", "p/q/r", 027, concat({"d p/", "d p/q/", "d p/q/r/"}, cleanCopy("p/q/r/", 027))},
      {"repeated and trailing slashes", "x//y/", 022, concat({"d x/", "d x/y/"}, cleanCopy("x/y/"))},
      {"absolute path", "@/abs/t", 022, concat({"d abs/", "d abs/t/"}, cleanCopy("abs/t/"))},
      {"existing directory with other content", "keep", 022,
       {"d keep/", "f keep/clean.txt 6 0644", "f keep/old.bin 5000 0600", "d keep/sub/", "f keep/sub/tool.sh 10 0755"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prefix prefix;
    addFixtures(prefix);
    makeDirs(prefix.work() + "/keep", 0700);
    writeFile(prefix.work() + "/keep/old.bin", old_bytes, 0600);
    // The work directory is known only once the prefix exists, so "@/abs/t" becomes that path
    // followed by "/abs/t".
    std::string target = c.target.starts_with("@") ? prefix.work() + c.target.substr(1) : c.target;

    RunResult r = prefix.run({"init", "--target", target}, {.umask = c.umask});
    expectRun(r, 0, progress("clean"));
    Tree work;
    for (const std::string& line : listTree(prefix.work())) {
      // The keep fixture is present in each row but belongs to the expected tree only when it is
      // the target. Just these two exact lines are dropped, so a stray file in keep, or a changed
      // size or mode of old.bin, still fails the comparison.
      bool fixture = line == "d keep/" || line == "f keep/old.bin 5000 0600";
      if (!fixture || c.target == "keep") work.push_back(line);
    }
    EXPECT_EQ(work, c.work);
    EXPECT_EQ(readFile(prefix.work() + "/keep/old.bin"), old_bytes);
    // 0700 differs from the 0755 that a new directory commonly gets under umask 022, so a target
    // made anew or given another mode would be noticed.
    EXPECT_EQ(modeOf(prefix.work() + "/keep") & 07777, 0700u) << "an existing target keeps its mode";
  }
}

}  // namespace
}  // namespace tesvo
