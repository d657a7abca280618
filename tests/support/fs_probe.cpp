/*
 * Starts the test executable again under strace to watch a single file-system operation, and cuts
 * the trace down to that operation's calls. The operation and path travel in environment
 * variables; in the new process an initializer at namespace scope finds them, runs the operation
 * between two marker calls and exits before main. The parent then looks for the markers in the
 * trace and copies what lies between them.
 */
#include "support/fs_probe.hpp"

#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "fs.hpp"
#include "support/process.hpp"

namespace tesvo::test {

namespace {

// The marks need not exist as files: the result of access() is ignored and only the name in the
// trace counts. As literals they are ready before any dynamic initialization.
constexpr const char* BEGIN_MARK = "--fs-probe-begin--";
constexpr const char* END_MARK = "--fs-probe-end--";

[[noreturn]] void runProbe(const std::string& op, const std::string& path) {
  std::optional<Error> error;
  bool known = true;
  char link_text[PATH_BUFFER_SIZE];
  size_t link_length = 0;
  UniqueFd subject;  // stat-handle's file, opened before the window
  std::optional<Result<UniqueFd>> opened;  // closed only after the window
  if (op == "stat-handle") {
    Result<UniqueFd> file = openFileForReading(CWD, path);
    if (file) subject = std::move(*file);
  }
  // Takes the result by reference. The open operations pass what emplace returns, which is the
  // value stored in opened, so no descriptor is closed inside the window.
  auto keep = [&](const auto& result) {
    if (!result) error = result.error();
  };

  ::access(BEGIN_MARK, F_OK);
  if (op == "open-path-only") {
    keep(opened.emplace(openDirectory(CWD, path, DirHandle::PathOnly)));
  } else if (op == "open-listing") {
    keep(opened.emplace(openDirectory(CWD, path, DirHandle::Listing)));
  } else if (op == "open-file") {
    keep(opened.emplace(openFileForReading(CWD, path)));
  } else if (op == "open-nobase") {
    keep(opened.emplace(openPath(path)));
  } else if (op == "stat") {
    keep(statAt(CWD, path));
  } else if (op == "stat-handle") {
    keep(statHandle(subject.get()));
  } else if (op == "mkdir") {
    keep(makeDirectory(CWD, path));
  } else if (op == "mkdir-path") {
    makeDirectoryPath(CWD, path);
  } else if (op == "readlink") {
    Result<size_t> n = readLinkTarget(path.c_str(), link_text);
    keep(n);
    // Only the length is noted here; the string is built after the end marker, where its
    // allocation cannot show up in the window.
    if (n) link_length = *n;
  } else {
    known = false;
  }
  ::access(END_MARK, F_OK);

  std::string out = !known ? "unknown operation"
                    : error ? "error " + std::string(errorName(*error))
                    : op == "readlink" ? "ok " + std::string(link_text, link_length)
                                       : "ok";
  out += "\n";
  if (::write(1, out.data(), out.size()) < 0) ::_exit(2);
  ::_exit(0);
}

// Evaluated at every start of an executable that links this. Without the variable it yields false
// and the tests run as usual; with it, runProbe never returns.
[[maybe_unused]] const bool probe_requested = [] {
  if (const char* op = std::getenv("TESVO_FS_PROBE")) {
    const char* path = std::getenv("TESVO_FS_PROBE_PATH");
    runProbe(op, path ? path : "");
  }
  return false;
}();

std::string selfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

ProbeRun probe(const std::string& op, const std::string& path, const std::string& cwd, const std::string& inject,
               std::optional<mode_t> umask) {
  // The paths at the limit are 4095 bytes long; a walk that never ends is a failure
  // of its own, not a hung test.
  std::vector<std::string> options = {"-s", "8192"};
  // strace counts calls from the start of the process, so the number after when= must include
  // those made before the window, such as the loader's own openat calls.
  if (!inject.empty()) options.insert(options.end(), {"-e", "inject=" + inject});
  Traced t = traced({.argv = {selfExecutable()},
                     .wrapper = {"timeout", "-s", "KILL", "60"},
                     .env = environmentWith({"TESVO_FS_PROBE=" + op, "TESVO_FS_PROBE_PATH=" + path}),
                     .umask = umask,
                     .cwd = cwd},
                    options);
  ProbeRun run;
  run.out = t.result.out;
  EXPECT_EQ(t.result.exit_code, 0) << "probe " << op << ": " << t.result.err;
  run.all = std::move(t.calls);
  std::optional<size_t> begin, end;
  for (size_t i = 0; i < run.all.size(); ++i) {
    if (run.all[i].name != "access") continue;
    if (run.all[i].path() == BEGIN_MARK) begin = i;
    if (run.all[i].path() == END_MARK) end = i;
  }
  if (!begin || !end) {
    ADD_FAILURE() << "probe " << op << ": markers missing from the trace";
    return run;
  }
  run.begin = *begin;
  // Both markers are left out: with begin at 40 and end at 43, calls 41 and 42 are copied.
  // Adjacent markers give an empty window.
  run.window.assign(run.all.begin() + *begin + 1, run.all.begin() + *end);
  return run;
}

}  // namespace tesvo::test
