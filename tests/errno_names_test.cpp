// Every row of the errno tables whose names reach the user, provoked once in
// the built binary: the errno is injected into the one call of a generation
// whose failure is reported with its name, and the printed line is compared
// byte for byte. The names are written out here, so a wrong row in the
// program's table fails its case.
//
//   open      the open of the templates root:  "Templates directory not found (...). Reason: error.NAME"
//   mkdir     the copy's mkdirat of a directory: "Failed to create 'sub': error.NAME"
//   readlink  the readlink of /proc/self/exe:  the top-level line "error: NAME"

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/trace.hpp"

namespace tesvo {
namespace {

using test::Call;
using test::printable;
using test::Traced;

struct Row {
  const char* errno_name;
  std::string printed;  // the whole of stderr
};

class ErrnoNames : public ::testing::Test {
 protected:
  void SetUp() override {
    test::makeDirs(prefix_.templates() + "/t/sub");
    test::writeFile(prefix_.templates() + "/t/f.txt", "hello\n");
    char real[PATH_MAX];
    ASSERT_NE(::realpath(prefix_.root().c_str(), real), nullptr);
    root_ = std::string(real) + "/templates";
  }

  Traced run(const std::vector<std::string>& options = {}) {
    test::removeTree(prefix_.work() + "/out");
    // A run that never ends fails on its own.
    return test::traced(prefix_, WORDS, options, {.wrapper = {"timeout", "-s", "KILL", "60"}});
  }

  // Each row's errno injected into the last call of `syscall` that `is_the_call` picks
  // out, located by its position in a clean trace; status 1, nothing on stdout, and exactly
  // the row's text on stderr.
  void expectEveryRow(const std::string& syscall, const std::function<bool(const Call&)>& is_the_call,
                      const std::vector<Row>& rows) {
    Traced clean = run();
    ASSERT_EQ(clean.result.exit_code, 0) << printable(clean.result.err);
    // The last such call: a sanitized binary's runtime reads /proc/self/exe before the program does.
    int when = 0;
    for (size_t i = 0; i < clean.calls.size(); ++i) {
      if (clean.calls[i].name == syscall && is_the_call(clean.calls[i])) when = test::whenOf(clean.calls, i);
    }
    ASSERT_GT(when, 0) << "no " << syscall << " call to inject into";
    for (const Row& row : rows) {
      SCOPED_TRACE(row.errno_name);
      Traced r = run({"-e", "inject=" + syscall + ":error=" + row.errno_name + ":when=" + std::to_string(when)});
      std::vector<std::string> injected;
      for (const Call& call : r.calls) {
        if (call.injected) injected.push_back(call.text());
      }
      ASSERT_EQ(injected.size(), 1u) << ::testing::PrintToString(injected);
      EXPECT_EQ(r.result.exit_code, 1);
      EXPECT_EQ(r.result.out, "");
      EXPECT_EQ(printable(r.result.err), printable(row.printed));
    }
  }

  const std::vector<std::string> WORDS = {"init", "--type", "t", "--target", "out"};
  test::Prefix prefix_;
  std::string root_;  // the templates root as the binary derives it
};

TEST_F(ErrnoNames, EveryOpenErrnoIsNamed) {
  auto reason = [&](const std::string& name) { return test::noTemplatesRoot(root_, name); };
  expectEveryRow("openat", [&](const Call& c) { return c.path() == root_; },
                 {
                     {"EPERM", reason("AccessDenied")},
                     {"ENOENT", reason("FileNotFound")},
                     {"EAGAIN", reason("WouldBlock")},
                     {"ENOMEM", reason("SystemResources")},
                     {"EACCES", reason("AccessDenied")},
                     {"EBUSY", reason("DeviceBusy")},
                     {"EEXIST", reason("PathAlreadyExists")},
                     {"ENODEV", reason("NoDevice")},
                     {"ENOTDIR", reason("NotDir")},
                     {"EISDIR", reason("IsDir")},
                     {"ENFILE", reason("SystemFdQuotaExceeded")},
                     {"EMFILE", reason("ProcessFdQuotaExceeded")},
                     {"ETXTBSY", reason("FileBusy")},
                     {"EFBIG", reason("FileTooBig")},
                     {"ENOSPC", reason("NoSpaceLeft")},
                     {"ENAMETOOLONG", reason("NameTooLong")},
                     {"ELOOP", reason("SymLinkLoop")},
                     {"EOVERFLOW", reason("FileTooBig")},
                     {"EOPNOTSUPP", reason("FileLocksNotSupported")},
                     {"EINVAL", reason("Unexpected")},  // any errno the table does not list
                 });
}

TEST_F(ErrnoNames, EveryMakeDirectoryErrnoIsNamed) {
  const std::string progress = test::progress("t");
  auto reason = [&](const std::string& name) { return progress + test::directoryNotCreated("sub", name); };
  expectEveryRow("mkdirat", [](const Call& c) { return c.path() == "sub"; },
                 {
                     {"EPERM", reason("AccessDenied")},
                     {"ENOENT", reason("FileNotFound")},
                     {"ENOMEM", reason("SystemResources")},
                     {"EACCES", reason("AccessDenied")},
                     {"EEXIST", progress + test::directoryExists("sub")},  // the clash has a message of its own
                     {"ENOTDIR", reason("NotDir")},
                     {"ENOSPC", reason("NoSpaceLeft")},
                     {"EROFS", reason("ReadOnlyFileSystem")},
                     {"EMLINK", reason("LinkQuotaExceeded")},
                     {"ENAMETOOLONG", reason("NameTooLong")},
                     {"ELOOP", reason("SymLinkLoop")},
                     {"ENOTCONN", reason("FileNotFound")},
                     {"EDQUOT", reason("DiskQuota")},
                     {"EINVAL", reason("Unexpected")},  // any errno the table does not list
                 });
}

TEST_F(ErrnoNames, EveryReadLinkErrnoIsNamed) {
  auto reason = [](const std::string& name) { return test::topLevelError(name); };
  expectEveryRow("readlink", [](const Call& c) { return c.path() == "/proc/self/exe"; },
                 {
                     {"EACCES", reason("AccessDenied")},
                     {"EINVAL", reason("NotLink")},
                     {"EIO", reason("FileSystem")},
                     {"ELOOP", reason("SymLinkLoop")},
                     {"ENAMETOOLONG", reason("NameTooLong")},
                     {"ENOENT", reason("FileNotFound")},
                     {"ENOMEM", reason("SystemResources")},
                     {"ENOTDIR", reason("NotDir")},
                     {"EPERM", reason("Unexpected")},  // any errno the table does not list
                 });
}

}  // namespace
}  // namespace tesvo
