#include "support/trace.hpp"

#include <algorithm>
#include <cstdlib>

namespace tesvo::test {

Traced traced(const Prefix& prefix, const std::vector<std::string>& words, const std::vector<std::string>& options,
              RunSpec how) {
  static int serial = 0;
  std::string log = prefix.root() + "/strace." + std::to_string(serial++);
  for (const char* word : {"strace", "-f", "-qq", "-o"}) how.wrapper.push_back(word);
  how.wrapper.push_back(log);
  how.wrapper.insert(how.wrapper.end(), options.begin(), options.end());
  Traced t;
  t.result = prefix.run(words, how);
  std::string text = readFile(log);
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    if (t.pid.empty()) t.pid = line.substr(0, space);
    t.calls.push_back(line.substr(line.find_first_not_of(' ', space)));
  }
  return t;
}

bool isCall(const std::string& line, const std::string& syscall) { return line.starts_with(syscall + "("); }

long returned(const std::string& line) {
  size_t eq = line.rfind(" = ");
  if (eq == std::string::npos || line.find_last_not_of(' ', eq) != line.rfind(')', eq)) return -1;
  return std::strtol(line.c_str() + eq + 3, nullptr, 10);
}

}  // namespace tesvo::test
