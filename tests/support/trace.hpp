#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/prefix.hpp"
#include "support/process.hpp"

namespace tesvo::test {

/// One system call of a strace log.
struct Call {
  std::string pid;
  std::string name;
  std::string args;    ///< between the outer parentheses
  std::string result;  ///< "0", "3", "-1 ENOENT": strace's notes removed
  bool injected = false;
  std::string line;    ///< the call as strace printed it, pid removed

  /// The first quoted argument, unescaped as strace prints it.
  std::string path() const;
  /// The call as a line with a status record argument (a pointer or a
  /// structure, which vary) shown as "_".
  std::string text() const;
  bool has(std::string_view needle) const { return line.find(needle) != std::string::npos; }
  /// The numeric result; -1 when it is none.
  long returned() const;
};

/// The calls of a strace -f log (exits and signals left out).
std::vector<Call> parseTrace(const std::string& log);

/// A run under strace: its result, the traced calls and the pid of the first traced line.
struct Traced {
  RunResult result;
  std::vector<Call> calls;
  std::string pid;
};

/// Runs how under `strace -f -qq` with further options (e.g. {"-e", "inject=..."}); a
/// wrapper already in how (a time limit, say) runs strace.
Traced traced(RunSpec how, const std::vector<std::string>& options = {});
/// Runs words in the prefix the same way.
Traced traced(const Prefix& prefix, const std::vector<std::string>& words, const std::vector<std::string>& options = {},
              RunSpec how = {});

/// What strace's when= counts for calls[index]: its place among the calls of that name.
int whenOf(const std::vector<Call>& calls, size_t index);
/// The when= numbers of the calls of syscall whose line holds needle.
std::vector<int> positions(const std::vector<Call>& calls, const std::string& syscall, std::string_view needle = "");
/// How many calls hold needle.
size_t countHolding(const std::vector<Call>& calls, std::string_view needle);
size_t countInjected(const std::vector<Call>& calls);

/// Finds, in a clean trace, the when= number of the call to inject into; 0 when there is none.
using Locate = std::function<int(const std::vector<Call>&)>;

/// The first call of syscall whose line holds needle.
Locate callWith(std::string syscall, std::string needle);
/// The nth call of syscall after the first line that holds marker, whose line holds needle.
Locate callAfter(std::string syscall, std::string marker, std::string needle = "", int nth = 1);
/// The number the next call of syscall after the line holding marker gets, whether or not one follows.
Locate nextAfter(std::string syscall, std::string marker);
/// The nth call of syscall on the descriptor the last open (openat or open) holding `opened` returned.
Locate callOnFd(std::string syscall, std::string opened, int nth = 1);
/// The last call for which which(calls, index) holds.
Locate lastCall(std::function<bool(const std::vector<Call>&, size_t)> which);

struct Injection {
  std::string syscall;
  std::string action;  ///< "error=EIO", "retval=0", ...
  Locate at;
  int times = 1;         ///< consecutive calls that fail
  bool onwards = false;  ///< every call from the located one on
};

/// Runs words with every injection in force, each placed by a clean trace of the same run
/// with the injections before it in force; `prepare` resets the stage before every run.
/// Expects each injection to have been found and made as often as it says.
Traced runInjected(const Prefix& prefix, const std::vector<std::string>& words,
                   const std::vector<Injection>& injections, const std::function<void()>& prepare = [] {},
                   RunSpec how = {}, const std::vector<std::string>& options = {});

/// One call held open, for a race: the call of syscall that `at` finds in a clean trace
/// is delayed by strace ("delay_enter=USEC" or "delay_exit=USEC").
struct Hold {
  std::string syscall;
  std::string delay;
  Locate at;
};

/// Runs words with the hold in force on a thread of its own; on this thread, once
/// ready() holds (polled for up to 30 s), act() runs, inside the hold when ready()
/// tells that it has begun. `prepare` resets the stage before the clean trace and
/// before the held run.
Traced runHeld(const Prefix& prefix, const std::vector<std::string>& words, const Hold& hold,
               const std::function<void()>& prepare, const std::function<bool()>& ready,
               const std::function<void()>& act, RunSpec how = {});

}  // namespace tesvo::test
