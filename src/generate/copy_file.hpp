#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"

namespace tesvo {

/// Length of a temporary name: 12 random bytes in URL-safe base64, no padding.
inline constexpr size_t TEMP_NAME_LENGTH = 16;

/// Encodes 12 bytes as 16 characters of the URL- and filename-safe base64 alphabet.
std::array<char, TEMP_NAME_LENGTH> encodeTempName(std::span<const std::uint8_t, 12> bytes);

/// The clean-up of a stopping signal: names dir/name as the temporary file that
/// removePublishedTempName removes, in place of any name published before. The
/// name is copied; at most TEMP_NAME_LENGTH bytes.
void publishTempName(int dir, std::string_view name);

/// Withdraws the published name, if any: the file is committed or removed.
void withdrawTempName();

/// Removes the published temporary name, if any, with one unlinkat: safe to
/// call from a signal handler that then ends the process.
void removePublishedTempName();

/// Who else may write in a destination directory. In one this run made (mode
/// 0755 at most, owned by the user it runs as) no other user can, so there the
/// check that the temporary name still holds the file written is left out.
enum class DestWriters : std::uint8_t { Anyone, ThisUserOnly };

/// A new file under a random name in the destination directory, waiting to be
/// renamed onto its final name. It owns the file and the name: unless committed,
/// both go with the object. Move-only; a moved-from object owns nothing.
class TempFile {
 public:
  TempFile(int dest_dir, std::string_view dest_name, std::array<char, TEMP_NAME_LENGTH> name, UniqueFd file);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  /// The open file, for writing until commit; -1 once closed.
  int fd() const { return file_.get(); }
  /// The temporary name, zero-terminated.
  const char* name() const { return temp_name_; }

  /// Closes the file and renames it onto its final name without replacing an
  /// existing entry, except a symbolic link that leads nowhere (see
  /// renameNoReplace). A failed close fails the commit (closeWritten). Unless
  /// only this user writes there, the temporary name must still hold the file
  /// written (its device and inode): another file put there is neither
  /// committed nor removed (Unexpected). On other failures the temporary name
  /// stays until discard.
  [[nodiscard]] Status commit(DestWriters writers = DestWriters::Anyone);

  /// Closes the file if open and removes the temporary name unless committed.
  void discard();

 private:
  int dest_dir_ = -1;          // borrowed
  std::string_view dest_name_;  // the final name (borrowed)
  char temp_name_[TEMP_NAME_LENGTH + 1] = {};
  UniqueFd file_;
  bool exists_ = false;  // the temporary name is ours to remove
};

/// Creates a file with a fresh random name and the given mode in dest_dir,
/// drawing again while a name is taken. Errors as openAt.
[[nodiscard]] Result<TempFile> createTempFile(int dest_dir, std::string_view dest_name, unsigned mode);

/// Copies src_dir/src_name to dest_dir/dest_name through a temporary file: the
/// final name appears only complete, and nothing is left behind on failure. The
/// final name is taken as TempFile::commit takes it; the set-id bits of the
/// mode survive the writes. A source that is no regular file when it is opened
/// (a link or a named pipe put in its place) is skipped: success, nothing made.
[[nodiscard]] Status copyOneFile(int src_dir, std::string_view src_name, int dest_dir, std::string_view dest_name,
                                 PwriteFn pwrite_fn = ::pwrite, DestWriters writers = DestWriters::Anyone);

}  // namespace tesvo
