// Where the templates root is found: the path arithmetic (directoryPart,
// resolveLexically) as pure functions, then the real binary locating its
// root from /proc/self/exe, including when that link cannot be read or the
// heap is exhausted.

#include "generate/templates_root.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/trace.hpp"

extern char** environ;

namespace tesvo {
namespace {

using test::exists;
using test::listTree;
using test::makeDirs;
using test::makeSymlink;
using test::Prefix;
using test::printable;
using test::readFile;
using test::RunResult;
using test::RunSpec;
using test::TempDir;
using test::writeFile;

using test::noTemplatesRoot;
using test::progress;
using test::topLevelError;

std::string canonical(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  free(resolved);
  return out;
}

// ---------------------------------------------------------------------------
// Path arithmetic

TEST(DirectoryPart, WorkedExamples) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> part;
  };
  const Case cases[] = {
      {"/usr/local/bin/x", "/usr/local/bin"},
      {"/x", "/"},
      {"/a/b/", "/a"},
      {"/a//b", "/a/"},
      {"a/b", "a"},
      {"x", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + std::string(c.path) + "\"");
    // A copy with no zero byte after it: the result must be a leading piece of it.
    std::string storage(c.path);
    std::string_view path(storage.data(), storage.size());
    std::optional<std::string_view> part = directoryPart(path);
    ASSERT_EQ(part.has_value(), c.part.has_value());
    if (!part) continue;
    EXPECT_EQ(*part, *c.part);
    EXPECT_EQ(part->data(), path.data()) << "not a view into the path itself";
  }
}

// resolveLexically takes an initializer list; a table row holds up to four paths.
Result<HeapBytes> resolve(const std::vector<std::string_view>& p) {
  switch (p.size()) {
    case 1: return resolveLexically({p[0]});
    case 2: return resolveLexically({p[0], p[1]});
    case 3: return resolveLexically({p[0], p[1], p[2]});
    case 4: return resolveLexically({p[0], p[1], p[2], p[3]});
  }
  ADD_FAILURE() << "table row with " << p.size() << " paths";
  return fail(Error::Unexpected);
}

std::string describe(const std::vector<std::string_view>& paths) {
  std::string out;
  for (std::string_view p : paths) out += (out.empty() ? "\"" : ", \"") + std::string(p) + "\"";
  return out;
}

TEST(ResolveLexically, WorkedExamples) {
  struct Case {
    std::vector<std::string_view> paths;
    std::string_view resolved;
  };
  const Case cases[] = {
      {{"/usr/./local//bin/", "..", "templates"}, "/usr/local/templates"},
      {{"/a//b/./c/", "..", "templates"}, "/a/b/templates"},
      {{"/..", "..", "templates"}, "/templates"},
      {{"a", "..", "templates"}, "templates"},
      {{"", "..", "templates"}, "../templates"},
      {{"../x", "..", "templates"}, "../templates"},
      {{"a/../..", "..", "templates"}, "../../templates"},
      {{"a/b", "..", "..", ".."}, ".."},
      {{"a", "/b", "c"}, "/b/c"},
      {{"."}, "."},
      {{"/"}, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.paths));
    Result<HeapBytes> resolved = resolve(c.paths);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->view(), c.resolved);
  }
}

TEST(TemplatesRootPath, DerivedFromExecutablePath) {
  struct Case {
    std::string_view executable, directory, root;
  };
  const Case cases[] = {
      {"/usr/local/bin/tesvo", "/usr/local/bin", "/usr/local/templates"},
      {"/opt/tesvo/bin/tesvo", "/opt/tesvo/bin", "/opt/tesvo/templates"},
      {"/home/u/x/y/tesvo", "/home/u/x/y", "/home/u/x/templates"},
      {"/a/tesvo", "/a", "/templates"},
      {"/tesvo", "/", "/templates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executable));
    std::optional<std::string_view> directory = directoryPart(c.executable);
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(*directory, c.directory);
    Result<HeapBytes> root = resolveLexically({*directory, "..", "templates"});
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->view(), c.root);
  }
}

// ---------------------------------------------------------------------------
// The binary finding its root

void addTemplate(const std::string& templates, const std::string& name, const std::string& marker) {
  makeDirs(templates + "/" + name + "/sub");
  writeFile(templates + "/" + name + "/" + marker, marker + "\n", 0644);
  writeFile(templates + "/" + name + "/sub/tool.sh", "#!/bin/sh\n", 0755);
}

void expectFailure(const RunResult& r, const std::string& err) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(printable(r.err), printable(err));
  EXPECT_EQ(r.out, "");
}

TEST(TemplatesRootLocation, MissingOrNotADirectoryNamesTheResolvedPath) {
  struct Case {
    const char* name;
    bool root_is_file;
    const char* reason;
  };
  const Case cases[] = {
      {"no templates directory", false, "FileNotFound"},
      {"templates is a regular file", true, "NotDir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prefix prefix;
    test::removeTree(prefix.templates());
    if (c.root_is_file) writeFile(prefix.templates(), "not a directory\n");
    RunResult r = prefix.run({"init", "--target", "made/here"}, {.umask = 022});
    // The path in the message is the lexical result: absolute, no "..", no trailing '/'.
    expectFailure(r, noTemplatesRoot(canonical(prefix.root()) + "/templates", c.reason));
    EXPECT_EQ(listTree(prefix.work()), std::vector<std::string>{}) << "the target must not be made";
  }
}

TEST(TemplatesRootLocation, FollowsTheRealExecutableNotTheLinkItWasStartedBy) {
  Prefix prefix;
  addTemplate(prefix.templates(), "clean", "real.txt");
  // A decoy layout around the link: templates beside its bin/ must not be used.
  TempDir elsewhere;
  makeDirs(elsewhere / "bin");
  addTemplate(elsewhere / "templates", "clean", "decoy.txt");
  makeSymlink(prefix.binary(), elsewhere / "bin/gen");

  RunResult r = test::runProcess({.argv = {elsewhere / "bin/gen", "init", "--target", "out"},
                                  .umask = 022,
                                  .cwd = prefix.work()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(printable(r.err), printable(progress("clean")));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listTree(prefix.work() + "/out"), listTree(prefix.templates() + "/clean"));
}

TEST(TemplatesRootLocation, PrefixWithSpacesAndParentheses) {
  TempDir top;
  const std::string root = top / "my tools (v2)";
  makeDirs(root + "/bin");
  makeDirs(root + "/work");
  // The executable's own name is dropped however it looks.
  const std::string binary = root + "/bin/tesvo (copy) 1";
  test::copyFile(test::builtBinary(), binary);
  RunSpec how{.argv = {binary, "init", "--target", "out"}, .umask = 022, .cwd = root + "/work"};

  RunResult missing = test::runProcess(how);
  expectFailure(missing, noTemplatesRoot(canonical(root) + "/templates", "FileNotFound"));
  EXPECT_FALSE(exists(root + "/work/out"));

  addTemplate(root + "/templates", "clean", "clean.txt");
  RunResult r = test::runProcess(how);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(printable(r.err), printable(progress("clean")));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listTree(root + "/work/out"), listTree(root + "/templates/clean"));
}

// ---------------------------------------------------------------------------
// Failures that reach the top-level error line

bool binaryIsSanitized() {
  static const bool sanitized = readFile(test::builtBinary()).find("__asan_init") != std::string::npos;
  return sanitized;
}

// The test's environment, with the allocator of a sanitized binary told to
// return null when its mappings fail instead of aborting.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  bool found = false;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.starts_with("ASAN_OPTIONS=")) {
      entry += ":allocator_may_return_null=1";
      found = true;
    }
    env.push_back(entry);
  }
  if (!found) env.push_back("ASAN_OPTIONS=allocator_may_return_null=1");
  return env;
}

// The sanitizer runtime complains on stderr when /proc is missing
// ("==PID==WARNING: ..."); those lines are its own, not the program's.
std::string withoutSanitizerLines(const std::string& err) {
  if (!binaryIsSanitized()) return err;
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("==") && line.find("==", 2) != std::string::npos) continue;
    out += line + (lines.eof() ? "" : "\n");
  }
  return out;
}

const std::string SIGPIPE_HANDLER = "rt_sigaction(SIGPIPE, {sa_handler=0x";

TEST(TopLevelError, ExecutableLocationUnreadableOrHeapExhausted) {
  Prefix prefix;
  addTemplate(prefix.templates(), "clean", "clean.txt");
  const std::vector<std::string> words = {"init", "--target", "made"};
  const std::vector<std::string> env = childEnvironment();

  // Positions come from a clean trace of this very binary, run the same way.
  auto injected = [&](const std::vector<test::Injection>& injections) {
    return test::runInjected(prefix, words, injections, [&] { test::removeTree(prefix.work() + "/made"); },
                             {.env = env, .umask = 022})
        .result;
  };

  auto procMissing = [&]() {
    // A tmpfs over /proc in a private mount namespace. A sanitized binary
    // reads its options from /proc/self/environ, so it gets one there.
    std::string script = "mount -t tmpfs none /proc || exit 99; ";
    if (binaryIsSanitized()) {
      const char* options = getenv("ASAN_OPTIONS");
      script += "mkdir /proc/self && printf 'ASAN_OPTIONS=%s\\0' '" + std::string(options ? options : "") +
                "' > /proc/self/environ; ";
    }
    script += "exec \"$0\" \"$@\"";
    return prefix.run(words, {.wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c", script},
                              .umask = 022});
  };
  auto readlinkDenied = [&]() {
    return injected(
        {{"readlink", "error=EACCES", test::callAfter("readlink", SIGPIPE_HANDLER, "\"/proc/self/exe\"")}});
  };
  auto heapExhausted = [&]() {
    // From the handler install on, the break cannot move and no mapping can
    // be made: the first allocation the program asks for fails.
    return injected({{"brk", "retval=0", test::nextAfter("brk", SIGPIPE_HANDLER), 1, true},
                     {"mmap", "error=ENOMEM", test::nextAfter("mmap", SIGPIPE_HANDLER), 1, true}});
  };

  struct Case {
    const char* name;
    std::function<RunResult()> run;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"readlink of /proc/self/exe denied", readlinkDenied, topLevelError("AccessDenied")},
      {"heap exhausted", heapExhausted, topLevelError("OutOfMemory")},
  };
  const std::string no_namespace = test::mountNamespaceMissing();
  if (no_namespace.empty()) cases.push_back({"/proc not mounted", procMissing, topLevelError("FileNotFound")});
  std::string not_staged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = c.run();
    // GCC 14's AddressSanitizer (Debian 13) dies when its heap cannot be
    // mapped instead of returning null, so there the program never sees the
    // failure; the regular build checks the program's answer to it.
    if (binaryIsSanitized() && c.name == std::string("heap exhausted") &&
        withoutSanitizerLines(r.err).starts_with("ERROR: Failed to mmap")) {
      not_staged = "heap exhausted: this AddressSanitizer runtime dies when its heap cannot be mapped "
                   "(ERROR: Failed to mmap), so a failed allocation never reaches the program";
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(printable(withoutSanitizerLines(r.err)), printable(c.expected));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listTree(prefix.work()), std::vector<std::string>{}) << "nothing may be made";
  }
  // The other cases ran; those that could not be staged here are named.
  if (!no_namespace.empty()) {
    not_staged += std::string(not_staged.empty() ? "" : "; ") + "/proc not mounted: " + no_namespace;
  }
  if (!not_staged.empty()) GTEST_SKIP() << not_staged;
}

}  // namespace
}  // namespace tesvo
