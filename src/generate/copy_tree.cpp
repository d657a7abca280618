#include "generate/copy_tree.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "generate/copy_file.hpp"

namespace tesvo {

namespace {

// Where a dirent64 record keeps its fields.
constexpr size_t RECLEN_OFFSET = 16;
constexpr size_t TYPE_OFFSET = 18;
constexpr size_t NAME_OFFSET = 19;

// The device and inode of the destination's top directory: the copy must not
// descend into its own output when the target lies inside the template.
struct DirIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Whether src_dir/name is the destination's top directory. When that cannot be
// told the copy stops: going on could mean copying the output into itself
// without end. The error's name never shows (copy failures are silent).
Result<bool> isDestinationRoot(int src_dir, const char* name, const DirIdentity& root) {
  struct stat st;
  if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::Unexpected);
  return st.st_dev == root.device && st.st_ino == root.inode;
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
      // The name is zero-terminated inside the listing buffer.
      Result<bool> is_root = isDestinationRoot(src_dir, entry.name.data(), root);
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
      Result<UniqueFd> next_src = openDirectory(src_dir, entry.name, true);
      if (!next_src) return fail(next_src.error());
      Result<UniqueFd> next_dest = openDirectory(dest_dir, entry.name, false);
      if (!next_dest) {
        closeHandle(*next_src);
        return fail(next_dest.error());
      }
      Status copied = copyDirectory(next_src->get(), next_dest->get(), root);
      closeHandle(*next_dest);
      closeHandle(*next_src);
      return copied;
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

EntryKind kindFromDirentType(unsigned char type) {
  switch (type) {
    case DT_FIFO: return EntryKind::NamedPipe;
    case DT_CHR: return EntryKind::CharacterDevice;
    case DT_DIR: return EntryKind::Directory;
    case DT_BLK: return EntryKind::BlockDevice;
    case DT_REG: return EntryKind::RegularFile;
    case DT_LNK: return EntryKind::SymbolicLink;
    case DT_SOCK: return EntryKind::Socket;
    default: return EntryKind::Unknown;
  }
}

Result<std::optional<DirEntry>> nextEntry(DirListing& it) {
  while (true) {
    while (it.position < it.filled) {
      const unsigned char* record = it.buffer + it.position;
      std::uint16_t record_length;
      std::memcpy(&record_length, record + RECLEN_OFFSET, sizeof record_length);
      it.position += record_length;
      const char* name = reinterpret_cast<const char*>(record + NAME_OFFSET);
      std::string_view name_view(name, ::strnlen(name, record_length - NAME_OFFSET));
      if (name_view == "." || name_view == "..") continue;
      return DirEntry{name_view, kindFromDirentType(record[TYPE_OFFSET])};
    }
    if (it.first_read) {
      ::lseek(it.dir, 0, SEEK_SET);
      it.first_read = false;
    }
    ssize_t n = ::getdents64(it.dir, it.buffer, sizeof it.buffer);
    if (n < 0) {
      if (errno == ENOENT) return std::nullopt;
      return fail(errno == EACCES ? Error::AccessDenied : Error::Unexpected);
    }
    if (n == 0) return std::nullopt;
    it.position = 0;
    it.filled = static_cast<std::uint64_t>(n);
  }
}

Status copyDirRec(int src_dir, int dest_dir) {
  struct stat st;
  if (::fstat(dest_dir, &st) != 0) return fail(Error::Unexpected);
  return copyDirectory(src_dir, dest_dir, DirIdentity{st.st_dev, st.st_ino});
}

}  // namespace tesvo
