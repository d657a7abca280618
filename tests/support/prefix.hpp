#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tesvo::test {

/// An install-like prefix: PREFIX/bin/tesvo (a copy of the built binary)
/// beside PREFIX/templates/, and a work directory to generate into.
class Prefix {
 public:
  /// With `shipped`, templates/ holds a copy of the staged shipped templates;
  /// otherwise it starts empty for the test's own fixtures.
  explicit Prefix(bool shipped = false);

  const std::string& root() const { return dir_.path(); }
  std::string binary() const { return dir_ / "bin/tesvo"; }
  std::string templates() const { return dir_ / "templates"; }
  /// An empty directory outside the prefix's bin/ and templates/.
  std::string work() const { return dir_ / "work"; }

  /// PREFIX/bin/tesvo with these words after the program name, in work() unless how
  /// names another directory.
  RunSpec spec(const std::vector<std::string>& words, RunSpec how = {}) const;
  /// Runs spec(words, how).
  RunResult run(const std::vector<std::string>& words, RunSpec how = {}) const;

 private:
  TempDir dir_;
};

/// Copies a file keeping its mode (a real copy: /proc/self/exe must name it).
void copyFile(const std::string& from, const std::string& to);
/// Copies a tree with `cp -a`.
void copyTree(const std::string& from, const std::string& to);

}  // namespace tesvo::test
