// Properties of resolveLexically on up to four joined paths: it agrees with a
// plain component-stack model, its output is in normal form (no "." or empty
// component, no trailing '/' unless it is "/", ".." only as a leading run of a
// relative path), resolving the output again changes nothing, and resolving
// the first path before joining the rest gives the same result. The output is
// "." only for an empty relative result.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "generate/templates_root.hpp"

namespace {

using tesvo::HeapBytes;
using tesvo::Result;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string model(const std::vector<std::string_view>& paths) {
  std::vector<std::string_view> components;
  size_t up = 0;
  bool absolute = false;
  for (std::string_view path : paths) {
    if (!path.empty() && path[0] == '/') {
      absolute = true;
      components.clear();
      up = 0;
    }
    for (std::string_view c : split(path, '/')) {
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (!components.empty()) {
          components.pop_back();
        } else if (!absolute) {
          ++up;
        }
        continue;
      }
      components.push_back(c);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < up; ++i) out += i == 0 ? ".." : "/..";
  for (std::string_view c : components) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += c;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string resolve(const std::vector<std::string_view>& p) {
  Result<HeapBytes> r;
  switch (p.size()) {
    case 1: r = tesvo::resolveLexically({p[0]}); break;
    case 2: r = tesvo::resolveLexically({p[0], p[1]}); break;
    case 3: r = tesvo::resolveLexically({p[0], p[1], p[2]}); break;
    default: r = tesvo::resolveLexically({p[0], p[1], p[2], p[3]}); break;
  }
  if (!r) std::abort();  // OutOfMemory cannot happen for inputs this small
  return std::string(r->view());
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> paths = split(input, '\0');
  if (paths.size() > 4) paths.resize(4);

  std::string out = resolve(paths);
  check(out == model(paths));

  bool absolute = false;
  for (std::string_view p : paths) absolute |= !p.empty() && p[0] == '/';
  check(!out.empty());
  check(absolute == (out[0] == '/'));
  check(out == "/" || out.back() != '/');
  std::string_view body = absolute ? std::string_view(out).substr(1) : std::string_view(out);
  if (out != "/" && out != ".") {  // "." alone stands for the empty relative path
    bool leading = true;
    for (std::string_view c : split(body, '/')) {
      check(!c.empty() && c != ".");
      if (c == "..") {
        check(leading && !absolute);
      } else {
        leading = false;
      }
    }
  }

  check(out != "." || (!absolute && model(paths) == "."));
  check(resolve({out}) == out);
  if (paths.size() >= 2) {
    std::string first = resolve({paths[0]});
    std::vector<std::string_view> rest = paths;
    rest[0] = first;
    check(resolve(rest) == out);
  }
  return 0;
}
