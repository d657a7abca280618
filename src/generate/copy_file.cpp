#include "generate/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include "generate/random.hpp"

namespace tesvo {

namespace {

constexpr size_t COPY_BUFFER_SIZE = 32768;

// The temporary name a stopping signal removes. The handler reads the name
// only while `pending_armed` is set, and it is set only once the name is whole.
struct PendingTempName {
  int dir = -1;
  char name[TEMP_NAME_LENGTH] = {};
  size_t length = 0;
};
constinit PendingTempName pending;
constinit volatile std::sig_atomic_t pending_armed = 0;

}  // namespace

void publishTempName(int dir, std::string_view name) {
  pending_armed = 0;
  if (name.size() > sizeof pending.name) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending.dir = dir;
  std::memcpy(pending.name, name.data(), name.size());
  pending.length = name.size();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending_armed = 1;
}

void withdrawTempName() { pending_armed = 0; }

void removePublishedTempName() {
  // unlinkAt's path buffer may be in use by the code the signal interrupted:
  // that code never resumes, as the handler ends the process.
  if (pending_armed) unlinkAt(pending.dir, std::string_view(pending.name, pending.length));
}

std::array<char, TEMP_NAME_LENGTH> encodeTempName(std::span<const std::uint8_t, 12> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<char, TEMP_NAME_LENGTH> name;
  for (size_t group = 0; group < 4; ++group) {
    std::uint32_t bits = std::uint32_t{bytes[3 * group]} << 16 | std::uint32_t{bytes[3 * group + 1]} << 8 |
                         std::uint32_t{bytes[3 * group + 2]};
    for (size_t i = 0; i < 4; ++i) name[4 * group + i] = ALPHABET[(bits >> (18 - 6 * i)) & 63];
  }
  return name;
}

TempFile::TempFile(int dest_dir, std::string_view dest_name, std::array<char, TEMP_NAME_LENGTH> name, UniqueFd file)
    : dest_dir_(dest_dir), dest_name_(dest_name), file_(std::move(file)), exists_(true) {
  std::copy(name.begin(), name.end(), temp_name_);
}

TempFile::TempFile(TempFile&& other) noexcept
    : dest_dir_(other.dest_dir_), dest_name_(other.dest_name_), file_(std::move(other.file_)),
      exists_(std::exchange(other.exists_, false)) {
  std::copy(std::begin(other.temp_name_), std::end(other.temp_name_), temp_name_);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    dest_dir_ = other.dest_dir_;
    dest_name_ = other.dest_name_;
    std::copy(std::begin(other.temp_name_), std::end(other.temp_name_), temp_name_);
    file_ = std::move(other.file_);
    exists_ = std::exchange(other.exists_, false);
  }
  return *this;
}

Status TempFile::commit(DestWriters writers) {
  std::string_view temp_name(temp_name_, TEMP_NAME_LENGTH);
  std::optional<FileStatus> written;
  if (writers == DestWriters::Anyone) {
    Result<FileStatus> own = statHandle(file_.get());
    if (!own) return fail(own.error());
    written = *own;
  }
  // A failed close is a failed copy: the name stays for discard to remove.
  if (Status closed = closeWritten(file_); !closed) return closed;
  if (written) {
    Result<FileStatus> named = statEntryAt(dest_dir_, temp_name);
    if (!named) return fail(named.error());
    if (named->device != written->device || named->inode != written->inode) {
      // Another process put its own entry at the name: not ours to commit or remove.
      exists_ = false;
      withdrawTempName();
      return fail(Error::Unexpected);
    }
  }
  Status renamed = renameNoReplace(dest_dir_, temp_name, dest_name_);
  if (renamed) {
    exists_ = false;
    withdrawTempName();
  }
  return renamed;
}

void TempFile::discard() {
  file_.reset();
  if (exists_) {
    unlinkAt(dest_dir_, std::string_view(temp_name_, TEMP_NAME_LENGTH));
    exists_ = false;
    withdrawTempName();
  }
}

Result<TempFile> createTempFile(int dest_dir, std::string_view dest_name, unsigned mode) {
  while (true) {
    std::uint8_t random[12];
    randomBytes(random);
    std::array<char, TEMP_NAME_LENGTH> name = encodeTempName(random);
    // Published before the create, so that a stopping signal finds the file
    // from the moment it exists (a name still to be made is 96 random bits:
    // another process's file under it is not a concern).
    publishTempName(dest_dir, std::string_view(name.data(), name.size()));
    Result<UniqueFd> file = openAt(dest_dir, std::string_view(name.data(), name.size()),
                                   O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
    if (file) return TempFile(dest_dir, dest_name, name, std::move(*file));
    if (file.error() != Error::PathAlreadyExists) {
      withdrawTempName();
      return fail(file.error());
    }
  }
}

Status copyOneFile(int src_dir, std::string_view src_name, int dest_dir, std::string_view dest_name,
                   PwriteFn pwrite_fn, DestWriters writers) {
  Result<UniqueFd> source = openFileForReading(src_dir, src_name);
  // A link put in the entry's place since it was listed is skipped, as links are.
  if (!source && source.error() == Error::SymLinkLoop) return {};
  if (!source) return fail(source.error());
  Result<FileStatus> status = statHandle(source->get());
  if (!status) return fail(status.error());
  // So is any other kind that took the place of the listed file.
  if (status->kind != EntryKind::RegularFile) return {};
  Result<TempFile> temp = createTempFile(dest_dir, dest_name, status->mode);
  if (!temp) return fail(temp.error());
  // The kernel clears the set-user-ID and set-group-ID bits at the first write
  // of a process without CAP_FSETID: such a file gets its mode once more, as
  // created (the umask applied), after the data.
  std::optional<unsigned> special_mode;
  if (status->mode & (S_ISUID | S_ISGID)) {
    Result<FileStatus> created = statHandle(temp->fd());
    if (!created) return fail(created.error());
    special_mode = created->mode & 07777;
  }

  // Off the stack, which may be small; one copy runs at a time.
  static char buffer[COPY_BUFFER_SIZE];
  std::uint64_t offset = 0;
  while (true) {
    Result<size_t> got = readAt(source->get(), buffer, offset);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    Result<size_t> put = writeAt(temp->fd(), std::span<const char>(buffer, *got), offset, pwrite_fn);
    if (!put) return fail(put.error());
    offset += *put;
    // A file that one write took whole, at the size fstat gave, has no more to
    // read: leaving out the read that would find its end saves a call per file.
    if (*put == status->size) break;
  }
  if (special_mode) {
    if (Status kept = changeMode(temp->fd(), *special_mode); !kept) return kept;
  }
  return temp->commit(writers);
}

}  // namespace tesvo
