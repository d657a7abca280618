/*
 * Probes the machine by running small commands through runProcess and turns a failure into a
 * one-line reason for skipping a test.
 */
#include "support/skip.hpp"

#include <unistd.h>

#include "support/process.hpp"

namespace tesvo::test {

namespace {

// Runs argv; empty when it succeeds, otherwise the first line it printed on stderr.
std::string failureOf(const std::vector<std::string>& argv) {
  RunResult r = runProcess({.argv = argv});
  if (r.exit_code == 0) return {};
  std::string line = r.err.substr(0, r.err.find('\n'));
  // A silent failure still needs some text, since callers take an empty string for success.
  return line.empty() ? "status " + std::to_string(r.exit_code) : line;
}

}  // namespace

std::string toolMissing(const std::string& tool, const std::string& package) {
  // The tool's name arrives as $0, so the shell does not parse it as code.
  if (failureOf({"sh", "-c", "command -v \"$0\"", tool}).empty()) return {};
  return tool + " is not installed (Debian package " + package + "; scripts/deps.sh --test installs it)";
}

std::string rootMissing(const std::string& to_do) {
  if (::geteuid() == 0) return {};
  return "needs root to " + to_do + "; this run is user " + std::to_string(::geteuid()) + "'s";
}

std::string mountNamespaceMissing() {
  // Running true inside the namespace tests its creation and leaves nothing behind.
  std::string why = failureOf({"unshare", "--mount", "--propagation", "private", "true"});
  if (why.empty()) return {};
  return "no private mount namespace here (unshare --mount: " + why + "); run as root outside a chroot";
}

std::string loopDeviceMissing() {
  std::string why = failureOf({"losetup", "--find"});
  if (why.empty()) return {};
  return "no free loop device here (losetup --find: " + why + "); needs root and the loop module";
}

}  // namespace tesvo::test
