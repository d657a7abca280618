#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fs.hpp"

namespace tesvo::test {

/// One entry of a test tree, by its path below the tree's root.
struct Node {
  std::string path;
  char kind;  ///< f file, d directory, l link, p fifo, s socket, c char device, b block device
  mode_t mode = 0644;
  size_t size = 0;
  std::string link = {};
};

/// The contents of a file node: a pattern of its size, seeded by its path.
std::string bytesOf(const Node& node);
/// Makes root and the nodes below it, in order; directory modes are set last, in
/// reverse order, so that a directory without write permission still gets its entries.
void build(const std::string& root, const std::vector<Node>& nodes);
/// A listing handle of the directory at path (invalid when the open fails).
UniqueFd openListing(const std::string& path);

}  // namespace tesvo::test
