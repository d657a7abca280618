/*
 * Creates, inspects and deletes the files and directories that tests work on. TempDir makes a
 * uniquely named directory and passes it to removeTree when the object goes. The helpers that
 * create things print the errno text and abort when a file, directory or link cannot be made,
 * while the lookups return an empty, false or zero result. listTree and temporaryNames both rest
 * on walk(), which calls them back for the entries it finds.
 */
#include "support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace tesvo::test {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

// Visits a directory before its contents, with names sorted inside each directory because readdir
// promises no order. So a, a/x, a.txt come in that order, though a plain sort of the paths would
// put a.txt before a/x. A directory that cannot be opened yields no entries.
void walk(const std::string& root, const std::string& rel,
          const std::function<void(const std::string&, const struct stat&)>& visit) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat reports a symbolic link as itself, so a link to a directory is visited but not
    // entered.
    if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
    visit(child, st);
    if (S_ISDIR(st.st_mode)) walk(root, child, visit);
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tesvo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) die("mkdtemp");
  path_ = pattern;
  chmod(path_.c_str(), 0755);  // reachable by `nobody` in permission tests
}

TempDir::~TempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) die("write " + path);
    done += static_cast<size_t>(n);
  }
  // Set last and on the open file: open's own mode is cut by the umask and ignored for an existing
  // file, and a read-only mode such as 0444 would be in place too early.
  fchmod(fd, mode);
  close(fd);
}

std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Marks the test as failed but lets it go on, with an empty string that looks the same as an
    // empty file.
    ADD_FAILURE() << "cannot read " << path << ": " << std::strerror(errno);
    return {};
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void makeDirs(const std::string& path, mode_t mode) {
  // Makes each parent in turn: "/a/b" gives mkdir "/a", then "/a/b". Starting at 1 avoids an empty
  // prefix for the leading slash.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string prefix = path.substr(0, pos);
      if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) die("mkdir " + prefix);
    }
  }
  // mkdir's mode is cut by the umask, so the last directory is set again, even if it already
  // existed.
  chmod(path.c_str(), mode);
}

void makeSymlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) die("symlink " + link);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Deleting entries needs write and search permission on the directory that holds them.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      }
      closedir(d);
      for (const auto& n : names) removeTree(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> lines;
  walk(root, "", [&](const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      lines.push_back("d " + rel + "/");
    } else if (S_ISREG(st.st_mode)) {
      lines.push_back(fileLine(rel, static_cast<size_t>(st.st_size), st.st_mode));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink((root + "/" + rel).c_str(), target, sizeof target);
      lines.push_back("l " + rel + " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      lines.push_back("o " + rel);
    }
  });
  return lines;
}

std::string fileLine(const std::string& path, size_t size, mode_t mode) {
  char buf[64];
  // The mask removes the type bits, so a 12-byte file a/b with mode 0100644 gives "f a/b 12 0644".
  std::snprintf(buf, sizeof buf, " %zu %04o", size, static_cast<unsigned>(mode & 07777));
  return "f " + path + buf;
}

std::vector<std::string> temporaryNames(const std::string& root) {
  std::vector<std::string> found;
  walk(root, "", [&](const std::string& rel, const struct stat&) {
    std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    // Judges the last path component by form alone, so a directory or an ordinary name of 16 such
    // characters counts too.
    bool looks = name.size() == 16 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                   return std::isalnum(c) || c == '-' || c == '_';
                 });
    if (looks) found.push_back(rel);
  });
  return found;
}

std::string patternBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat quickly. Unsigned
    // arithmetic wraps, so a seed gives the same bytes on each call, and a shorter pattern is the
    // start of a longer one.
    c = static_cast<char>(x >> 16);
  }
  return out;
}

}  // namespace tesvo::test
