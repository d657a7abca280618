#pragma once

#include <sys/types.h>
#include <unistd.h>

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

/// A new file under a random name in the destination directory, waiting to be
/// renamed onto its final name.
struct TempFile {
  std::string_view dest_name;  ///< the final name (borrowed)
  UniqueFd file;               ///< open for writing while `open`
  int dest_dir = -1;           ///< borrowed
  char temp_name[TEMP_NAME_LENGTH + 1] = {};
  bool open = false;
  bool exists = false;
};

/// Creates a file with a fresh random name and the given mode in dest_dir,
/// drawing again while a name is taken. Errors as openAt.
[[nodiscard]] Result<TempFile> createTempFile(int dest_dir, std::string_view dest_name, unsigned mode);

/// Closes the file and renames it onto its final name without replacing an
/// existing entry (a dangling symbolic link is replaced). On failure the
/// temporary name stays for discardTempFile.
[[nodiscard]] Status commitTempFile(TempFile& temp);

/// Closes the file if open and removes the temporary name if it still exists.
void discardTempFile(TempFile& temp);

/// The write(2)-like call the transfer writes with; a seam for tests.
using PwriteFn = ssize_t (*)(int fd, const void* bytes, size_t count, off_t offset);

/// Copies src_dir/src_name to dest_dir/dest_name through a temporary file: the
/// final name appears only complete, and nothing is left behind on failure.
[[nodiscard]] Status copyOneFile(int src_dir, std::string_view src_name, int dest_dir, std::string_view dest_name,
                                 PwriteFn pwrite_fn = ::pwrite);

}  // namespace tesvo
