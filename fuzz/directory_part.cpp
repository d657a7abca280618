// Properties of directoryPart: it agrees with a model of its rules, its
// result is a leading piece of the same bytes (not a copy), and what follows
// that piece is one '/' and the last component with any trailing '/'.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "generate/templates_root.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string_view> model(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> part = tesvo::directoryPart(path);
  std::optional<std::string_view> want = model(path);
  check(part.has_value() == want.has_value());
  if (!part) return 0;
  check(*part == *want);
  check(part->data() == path.data() && part->size() < path.size());
  check(!part->empty());
  if (*part != "/") {
    std::string_view rest = path.substr(part->size());
    check(rest[0] == '/');
    size_t name_end = rest.find_last_not_of('/');
    check(name_end != std::string_view::npos && rest.substr(1, name_end).find('/') == std::string_view::npos);
  }
  return 0;
}
