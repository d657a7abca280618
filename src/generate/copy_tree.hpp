#pragma once

#include "error.hpp"
#include "fs.hpp"

namespace tesvo {

/// Copies the tree under src_dir (a listing handle) into dest_dir (a path-only
/// handle), depth first in listing order, never overwriting: the first name that
/// exists stops the copy with its message and PathAlreadyExists (a symbolic link
/// that leads nowhere does not count as existing, and is replaced). Only
/// directories and regular files are copied; an entry the listing gives no type
/// is told by its own status. A source entry that is dest_dir itself is skipped.
/// The walk keeps its own stack: depth is bounded by handles and memory.
[[nodiscard]] Status copyDirRec(int src_dir, int dest_dir);

}  // namespace tesvo
