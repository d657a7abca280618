/*
 * Works on paths as text, so that a directory can be named relative to the running executable.
 * executableDirectory reads the link and cuts it with directoryPart, and its result can start a
 * resolveLexically call. Only that link read asks the system anything.
 */
#include "generate/templates_root.hpp"

#include "fs.hpp"

namespace tesvo {

std::optional<std::string_view> directoryPart(std::string_view path) {
  size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return std::nullopt;  // empty, or only '/'
  // Searching back from the last character that is no slash makes trailing slashes count for
  // nothing: in "/a/b/" last is 3 and slash is 2, which leaves "/a".
  size_t slash = path.find_last_of('/', last);
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return head(path, 1);
  return head(path, slash);
}

Result<HeapBytes> resolveLexically(std::initializer_list<std::string_view> paths) {
  HeapBytes result;
  // Counts the ".." that climb above a relative start. They are kept out of result, so its last
  // component is always a real name that a later ".." may cut.
  size_t up_count = 0;
  bool absolute = false;
  for (std::string_view path : paths) {
    if (path.starts_with('/')) {
      absolute = true;
      up_count = 0;
      result.truncate(0);
    }
    while (!path.empty()) {
      size_t slash = path.find('/');
      std::string_view component = head(path, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      if (component.empty() || component == ".") continue;
      if (component == "..") {
        if (!result.empty()) {
          // Cutting "/a" leaves nothing, which for an absolute path means the root; a further ".."
          // there is dropped.
          size_t cut = result.view().find_last_of('/');
          result.truncate(cut == std::string_view::npos ? 0 : cut);
        } else if (!absolute) {
          ++up_count;
        }
        continue;
      }
      if ((!result.empty() || absolute) && !result.append("/")) return fail(Error::OutOfMemory);
      if (!result.append(component)) return fail(Error::OutOfMemory);
    }
  }
  if (result.empty()) {
    if (absolute) return HeapBytes::copyOf("/");
    if (up_count == 0) return HeapBytes::copyOf(".");
    HeapBytes ups;
    for (size_t i = 0; i < up_count; ++i) {
      if (!ups.append(i == 0 ? ".." : "/..")) return fail(Error::OutOfMemory);
    }
    return ups;
  }
  if (up_count == 0) return result;
  // For "a" and "../../b" the first ".." removes a, the second is counted, and the outcome is
  // "../b".
  HeapBytes prefixed;
  for (size_t i = 0; i < up_count; ++i) {
    if (!prefixed.append("../")) return fail(Error::OutOfMemory);
  }
  if (!prefixed.append(result.view())) return fail(Error::OutOfMemory);
  return prefixed;
}

Result<HeapBytes> executableDirectory() {
  char link_text[PATH_BUFFER_SIZE];
  Result<size_t> length = readLinkTarget("/proc/self/exe", link_text);
  if (!length) return fail(length.error());
  // The kernel always gives an absolute path here; a text without a directory
  // part is taken as the empty directory.
  std::string_view directory = directoryPart(std::string_view(link_text, *length)).value_or("");
  return HeapBytes::copyOf(directory);
}

}  // namespace tesvo
