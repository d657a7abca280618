/*
 * Lays out a throwaway install tree in a temporary directory and starts the copied binary from it,
 * with run() passing through spec() to build the argument vector.
 */
#include "support/prefix.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

namespace tesvo::test {

void copyFile(const std::string& from, const std::string& to) {
  // modeOf also returns the file type bits, so the mask keeps only the permission and special
  // bits: 0100755 becomes 0755.
  writeFile(to, readFile(from), modeOf(from) & 07777);
}

void copyTree(const std::string& from, const std::string& to) {
  RunResult r = runProcess({.argv = {"cp", "-a", from, to}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

Prefix::Prefix(bool shipped) {
  makeDirs(dir_ / "bin");
  copyFile(builtBinary(), binary());
  if (shipped) {
    copyTree(std::string(TESVO_BUILD_DIR) + "/templates", templates());
  } else {
    makeDirs(templates());
  }
  makeDirs(work());
}

RunSpec Prefix::spec(const std::vector<std::string>& words, RunSpec how) const {
  how.argv = {binary()};
  how.argv.insert(how.argv.end(), words.begin(), words.end());
  if (how.cwd.empty()) how.cwd = work();
  return how;
}

RunResult Prefix::run(const std::vector<std::string>& words, RunSpec how) const {
  return runProcess(spec(words, std::move(how)));
}

}  // namespace tesvo::test
