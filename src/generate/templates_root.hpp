#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "bytes.hpp"
#include "error.hpp"
#include "generate/heap_bytes.hpp"

namespace tesvo {

/// The directory part of a path: "/usr/local/bin" for "/usr/local/bin/x", "/" for
/// "/x", "/a" for "/a/b/"; nothing for "x", "/" and "". A view into path.
std::optional<std::string_view> directoryPart(std::string_view path);

/// Joins the paths and resolves "." and ".." as text alone: no system call, no
/// link followed. An absolute path restarts the result. OutOfMemory only.
[[nodiscard]] Result<HeapBytes> resolveLexically(std::initializer_list<std::string_view> paths);

/// The directory that holds the running executable, read from /proc/self/exe:
/// the names of readLinkTarget, or OutOfMemory.
[[nodiscard]] Result<HeapBytes> executableDirectory();

}  // namespace tesvo
