#pragma once

#include <string>
#include <vector>

#include "support/prefix.hpp"

namespace tesvo::test {

/// A run under strace: its result, the traced calls and the pid of the first traced line.
struct Traced {
  RunResult result;
  std::vector<std::string> calls;  ///< one traced line each, pid prefix removed
  std::string pid;
};

/// Runs words in prefix under `strace -f -qq` with options; a wrapper already in how (e.g. a time limit) runs strace.
Traced traced(const Prefix& prefix, const std::vector<std::string>& words, const std::vector<std::string>& options,
              RunSpec how = {});

/// Whether a traced line is a call of syscall.
bool isCall(const std::string& line, const std::string& syscall);

/// What a traced call returned (strace pads the " = " to a column); -1 if unknown.
long returned(const std::string& line);

}  // namespace tesvo::test
