#include "generate/copy_tree.hpp"

#include <cstdint>
#include <string_view>

#include "console.hpp"
#include "generate/copy_file.hpp"

namespace tesvo {

namespace {

// The device and inode of the destination's top directory: the copy must not
// descend into its own output when the target lies inside the template.
struct DirIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Whether src_dir/name is the destination's top directory. When that cannot be
// told the copy stops: going on could mean copying the output into itself
// without end. The error's name never shows (copy failures are silent).
Result<bool> isDestinationRoot(int src_dir, std::string_view name, const DirIdentity& root) {
  Result<FileStatus> status = statEntryAt(src_dir, name);
  if (!status) return fail(Error::Unexpected);
  return status->device == root.device && status->inode == root.inode;
}

Status copyDirectory(int src_dir, int dest_dir, const DirIdentity& root);

Status copyEntry(int src_dir, int dest_dir, const DirEntry& entry, const DirIdentity& root) {
  switch (entry.kind) {
    case EntryKind::RegularFile: {
      if (statAt(dest_dir, entry.name)) {
        printMessage(FILE_EXISTS, {RED, entry.name, RESET});
        return fail(Error::PathAlreadyExists);
      }
      return copyOneFile(src_dir, entry.name, dest_dir, entry.name);
    }
    case EntryKind::Directory: {
      Result<bool> is_root = isDestinationRoot(src_dir, entry.name, root);
      if (!is_root) return fail(is_root.error());
      if (*is_root) return {};
      if (Status made = makeDirectory(dest_dir, entry.name); !made) {
        if (made.error() == Error::PathAlreadyExists) {
          printMessage(DIRECTORY_EXISTS, {RED, entry.name, RESET});
        } else {
          printMessage(DIRECTORY_NOT_CREATED, {RED, entry.name, made.error(), RESET});
        }
        return made;
      }
      Result<UniqueFd> next_src = openDirectory(src_dir, entry.name, DirHandle::Listing);
      if (!next_src) return fail(next_src.error());
      Result<UniqueFd> next_dest = openDirectory(dest_dir, entry.name, DirHandle::PathOnly);
      if (!next_dest) return fail(next_dest.error());
      return copyDirectory(next_src->get(), next_dest->get(), root);
    }
    default:
      return {};
  }
}

Status copyDirectory(int src_dir, int dest_dir, const DirIdentity& root) {
  DirListing it(src_dir);
  while (true) {
    Result<std::optional<DirEntry>> entry = nextEntry(it);
    if (!entry) return fail(entry.error());
    if (!*entry) return {};
    if (Status copied = copyEntry(src_dir, dest_dir, **entry, root); !copied) return copied;
  }
}

}  // namespace

Status copyDirRec(int src_dir, int dest_dir) {
  Result<FileStatus> status = statDirectoryHandle(dest_dir);
  if (!status) return fail(Error::Unexpected);
  return copyDirectory(src_dir, dest_dir, DirIdentity{status->device, status->inode});
}

}  // namespace tesvo
