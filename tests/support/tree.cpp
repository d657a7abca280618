/*
 * Turns a flat list of nodes into real filesystem entries, walking it forward to create them and
 * backward to set directory modes. File contents depend only on size and path, so a test can
 * recompute them instead of storing them. A failed assertion leaves build at once, with later
 * nodes and directory modes undone, while its caller carries on.
 */
#include "support/tree.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tesvo::test {

std::string bytesOf(const Node& node) {
  return patternBytes(node.size, static_cast<unsigned>(std::hash<std::string>{}(node.path)));
}

void build(const std::string& root, const std::vector<Node>& nodes) {
  makeDirs(root);
  for (const Node& node : nodes) {
    const std::string path = root + "/" + node.path;
    switch (node.kind) {
      case 'f': writeFile(path, bytesOf(node), node.mode); break;
      case 'd': makeDirs(path, 0755); break;  // modes set once everything is in place
      case 'l': makeSymlink(node.link, path); break;
      case 'p': ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; break;
      case 'c': ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0) << path; break;
      case 'b': ASSERT_EQ(::mknod(path.c_str(), S_IFBLK | 0644, makedev(7, 0)), 0) << path; break;
      case 's': {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less keeps room for the terminating zero: with Linux's 108-byte sun_path, 107
        // characters fit.
        ASSERT_LT(path.size(), sizeof address.sun_path) << path;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Binding creates the socket's entry, which outlives the descriptor.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);
        break;
      }
    }
  }
  // For "a" then "a/b", b is changed first, while a can still be searched.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (it->kind == 'd') ::chmod((root + "/" + it->path).c_str(), it->mode);
  }
}

UniqueFd openListing(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace tesvo::test
