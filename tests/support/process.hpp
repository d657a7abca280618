#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tesvo::test {

/// What to run and how: every test of the built binary goes through this.
struct RunSpec {
  /// The argument vector as bytes; argv[0] included. An empty vector starts
  /// the program with no arguments at all, not even a name.
  std::vector<std::string> argv;
  /// The executable to start; defaults to argv[0].
  std::string program;
  /// Run under this command first (e.g. {"strace", "-f", ...} or setpriv);
  /// the program and argv follow it.
  std::vector<std::string> wrapper;
  /// Replaces the environment when set; otherwise the test's own is kept.
  std::optional<std::vector<std::string>> env;
  std::optional<unsigned> umask;
  std::string cwd;
  /// When >= 0, the child's stderr is this descriptor and is not captured;
  /// -2 closes the child's stderr.
  int stderr_fd = -1;
};

struct RunResult {
  int exit_code = -1;  ///< -1 when killed by a signal
  int signal = 0;      ///< the signal that killed it, or 0
  std::string out;
  std::string err;
};

/// Runs the how to completion, capturing stdout and (unless redirected) stderr. The
/// child starts with SIGPIPE at its default disposition and no signal blocked, whatever
/// started the tests.
RunResult runProcess(const RunSpec& how);

/// The unprivileged user the permission tests run as.
inline constexpr uid_t NOBODY = 65534;
/// how, run as NOBODY (user, group, no supplementary groups) through setpriv.
RunSpec asNobody(RunSpec how = {});

/// The test's own environment with these NAME=value settings added or replacing.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings);

/// The pid of a running process whose executable is exe, if there is one.
std::optional<pid_t> runningProcess(const std::string& exe);

/// The built binary.
std::string builtBinary();

/// Quotes for an error message: control bytes shown as \xNN.
std::string printable(const std::string& bytes);

}  // namespace tesvo::test
