#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tesvo::test {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
/// when the object goes, permissions notwithstanding.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

/// Writes bytes to a file (created or truncated) and sets its mode; aborts the test on failure.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path, mode_t mode = 0755);
void makeSymlink(const std::string& target, const std::string& link);
bool exists(const std::string& path);  ///< lstat succeeds
mode_t modeOf(const std::string& path);  ///< lstat's st_mode
/// Removes a tree, making directories writable first.
void removeTree(const std::string& path);

/// One line per entry under root, sorted, relative paths: "d name/", "f name <size> <mode>",
/// "l name -> target", "o name" for anything else.
std::vector<std::string> listTree(const std::string& root);
/// The listTree line of a regular file.
std::string fileLine(const std::string& path, size_t size, mode_t mode);
/// Names anywhere under root that look like a temporary copy name (16 URL-safe base64 chars).
std::vector<std::string> temporaryNames(const std::string& root);

/// A deterministic byte pattern of the given size.
std::string patternBytes(size_t size, unsigned seed = 1);

}  // namespace tesvo::test
