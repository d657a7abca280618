#include "generate/copy_tree.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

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

// The handles of a subdirectory that the copy descends into next.
struct Descent {
  UniqueFd src;
  UniqueFd dest;
};

// One directory being copied: its listing, and below the top the two handles
// opened for it, which go destination first, then source. Only the top
// destination is a directory this run did not make.
struct Frame {
  Frame(int src, int dest) : src(src), dest(dest), writers(DestWriters::Anyone), listing(src) {}
  Frame(UniqueFd owned_src, UniqueFd owned_dest)
      : src(owned_src.get()), dest(owned_dest.get()), writers(DestWriters::ThisUserOnly),
        own_src(std::move(owned_src)), own_dest(std::move(owned_dest)), listing(src) {}

  int src;
  int dest;
  DestWriters writers;
  UniqueFd own_src;
  UniqueFd own_dest;
  DirListing listing;
};

// Frames in a block that never moves, so that a Frame& stays valid while
// frames are pushed above it.
constexpr size_t BLOCK_FRAMES = 16;
struct FrameBlock {
  // From malloc, nullptr when it fails: `new FrameBlock` then gives nullptr,
  // without the exception machinery of std::nothrow's operator new.
  static void* operator new(size_t size) noexcept { return std::malloc(size); }
  static void operator delete(void* block) noexcept { std::free(block); }

  std::array<std::optional<Frame>, BLOCK_FRAMES> frames;
  FrameBlock* below = nullptr;        // the block of the levels above this one's
  std::unique_ptr<FrameBlock> above;  // the next block up, while in use
};

// The first block of the walk. One copy runs at a time: the program is
// single-threaded and never nests copies. Constant-initialised, so that no
// guarded static (whose lock can throw) links in the exception machinery.
constinit FrameBlock first_block;

// The directories being copied, innermost on top. The first block is the
// caller's (static storage: neither the heap nor the stack for a template of
// ordinary depth); deeper levels take blocks from the heap, so that depth is
// bounded by handles and memory, not by the call stack.
class FrameStack {
 public:
  /// The stack with the top directory's frame, whose handles are borrowed.
  FrameStack(FrameBlock& first, int src, int dest) : top_block_(&first) {
    first.frames[0].emplace(src, dest);
    in_top_ = 1;
  }
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() {
    while (!empty()) pop();
  }

  bool empty() const { return in_top_ == 0; }
  Frame& top() { return *top_block_->frames[in_top_ - 1]; }

  /// Puts a frame for a subdirectory on top: OutOfMemory when a new block
  /// cannot be had.
  [[nodiscard]] Status push(Descent&& descent) {
    if (in_top_ == BLOCK_FRAMES) {
      top_block_->above.reset(new FrameBlock);
      if (!top_block_->above) return fail(Error::OutOfMemory);
      top_block_->above->below = top_block_;
      top_block_ = top_block_->above.get();
      in_top_ = 0;
    }
    top_block_->frames[in_top_++].emplace(std::move(descent.src), std::move(descent.dest));
    return {};
  }

  void pop() {
    top_block_->frames[--in_top_].reset();
    if (in_top_ == 0 && top_block_->below != nullptr) {
      top_block_ = top_block_->below;
      top_block_->above.reset();
      in_top_ = BLOCK_FRAMES;
    }
  }

 private:
  FrameBlock* top_block_;
  size_t in_top_ = 0;
};

// Whether the template directory with this status is the destination's top
// directory.
bool isDestinationRoot(const FileStatus& status, const DirIdentity& root) {
  return status.device == root.device && status.inode == root.inode;
}

// A name taken in the destination stops the copy with its message, whether the
// stat finds it or only the final rename does (made meanwhile, or a link whose
// target cannot be examined).
Status copyFile(int src_dir, int dest_dir, std::string_view name, DestWriters writers) {
  Status copied = statAt(dest_dir, name) ? fail(Error::PathAlreadyExists)
                                         : copyOneFile(src_dir, name, dest_dir, name, ::pwrite, writers);
  if (!copied && copied.error() == Error::PathAlreadyExists) printMessage(FILE_EXISTS, {RED, name, RESET});
  return copied;
}

// Makes the destination directory of a template directory and opens both.
Result<Descent> enterDirectory(int src_dir, int dest_dir, std::string_view name) {
  if (Status made = makeDirectory(dest_dir, name); !made) {
    if (made.error() == Error::PathAlreadyExists) {
      printMessage(DIRECTORY_EXISTS, {RED, name, RESET});
    } else {
      printMessage(DIRECTORY_NOT_CREATED, {RED, name, made.error(), RESET});
    }
    return fail(made.error());
  }
  Result<UniqueFd> next_src = openDirectory(src_dir, name, DirHandle::Listing);
  if (!next_src) return fail(next_src.error());
  // Not followed: a link put in place of the new directory would send the
  // copy somewhere else.
  Result<UniqueFd> next_dest = openMadeDirectory(dest_dir, name);
  if (!next_dest) return fail(next_dest.error());
  return Descent{std::move(*next_src), std::move(*next_dest)};
}

// Copies one entry: a file at once, a directory by handing back its handles to
// descend into. Other kinds are skipped. Without a kind from the listing, the
// entry's own status tells it. The status of a template directory also tells
// whether it is the destination's top directory; when that cannot be had the
// copy stops, as going on could copy the output into itself without end (the
// error's name never shows: copy failures are silent).
Result<std::optional<Descent>> copyEntry(const Frame& frame, const DirEntry& entry, const DirIdentity& root) {
  const int src_dir = frame.src, dest_dir = frame.dest;
  EntryKind kind = entry.kind;
  std::optional<FileStatus> status;
  if (kind == EntryKind::Unknown || kind == EntryKind::Directory) {
    Result<FileStatus> found = statEntryAt(src_dir, entry.name);
    if (!found) return fail(Error::Unexpected);
    status = *found;
    kind = found->kind;
  }
  switch (kind) {
    case EntryKind::RegularFile: {
      if (Status copied = copyFile(src_dir, dest_dir, entry.name, frame.writers); !copied) return fail(copied.error());
      return std::nullopt;
    }
    case EntryKind::Directory: {
      if (isDestinationRoot(*status, root)) return std::nullopt;
      Result<Descent> descent = enterDirectory(src_dir, dest_dir, entry.name);
      if (!descent) return fail(descent.error());
      return std::move(*descent);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Status copyDirRec(int src_dir, int dest_dir) {
  Result<FileStatus> status = statDirectoryHandle(dest_dir);
  if (!status) return fail(Error::Unexpected);
  const DirIdentity root{status->device, status->inode};
  // Depth first without recursion: a directory's frame is pushed when it is
  // entered and popped, its handles closed, when its listing ends.
  FrameStack stack(first_block, src_dir, dest_dir);
  while (!stack.empty()) {
    Frame& frame = stack.top();
    Result<std::optional<DirEntry>> entry = nextEntry(frame.listing);
    if (!entry) return fail(entry.error());
    if (!*entry) {
      stack.pop();
      continue;
    }
    Result<std::optional<Descent>> descent = copyEntry(frame, **entry, root);
    if (!descent) return fail(descent.error());
    if (*descent) {
      if (Status pushed = stack.push(std::move(**descent)); !pushed) return pushed;
    }
  }
  return {};
}

}  // namespace tesvo
