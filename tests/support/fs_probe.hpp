#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/trace.hpp"

namespace tesvo::test {

/// The file-system layer's operations watched one at a time: the test executable that
/// links this is started again under strace with the name of one operation, runs it on
/// one path from a working directory, prints "ok" (for readlink "ok <link text>") or
/// "error <Name>", and exits before any test runs. The operation sits between two
/// access() calls on marker names and allocates nothing, so the calls between the
/// markers are its own system calls and nothing else.
///
/// Operations: open-path-only, open-listing, open-file, open-nobase, stat, stat-handle
/// (of the file opened before the window), mkdir, mkdir-path, readlink.
struct ProbeRun {
  std::string out;          ///< what the probe printed
  std::vector<Call> all;    ///< the whole trace
  size_t begin = 0;         ///< index of the begin marker in all
  std::vector<Call> window; ///< the calls between the markers
};

/// Runs one operation on path in cwd, with an injection ("openat:error=EINTR:when=5")
/// and a umask when given.
ProbeRun probe(const std::string& op, const std::string& path, const std::string& cwd, const std::string& inject = "",
               std::optional<mode_t> umask = std::nullopt);

}  // namespace tesvo::test
