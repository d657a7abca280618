#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"

namespace tesvo {

/// One entry of a listing; the name points into the listing's buffer and is
/// valid until the next call of nextEntry.
struct DirEntry {
  std::string_view name;
  EntryKind kind;
};

/// The listing of one directory through getdents64, in the order the kernel
/// gives. The handle is borrowed.
struct DirListing {
  explicit DirListing(int dir) : dir(dir) {}

  int dir;
  alignas(8) unsigned char buffer[1024] = {};
  std::uint64_t position = 0;
  std::uint64_t filled = 0;
  bool first_read = true;
};

/// The entry kind named by a getdents64 type byte; Unknown for 0 and unnamed values.
EntryKind kindFromDirentType(unsigned char type);

/// The next entry other than "." and "..", nothing at the end (a directory
/// removed while listed counts as ended), or AccessDenied / Unexpected.
[[nodiscard]] Result<std::optional<DirEntry>> nextEntry(DirListing& it);

/// Copies the tree under src_dir (a listing handle) into dest_dir (a path-only
/// handle), depth first in listing order, never overwriting: the first name that
/// exists stops the copy with its message and PathAlreadyExists. Only directories
/// and regular files are copied. A source entry that is dest_dir itself is skipped.
[[nodiscard]] Status copyDirRec(int src_dir, int dest_dir);

}  // namespace tesvo
