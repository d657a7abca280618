/*
 * Runs the program under strace, parses the log into Call records and uses them to aim an error or
 * a delay at a chosen system call. The Locate builders return functions that search a trace and
 * give a call's place among calls of the same name, counted from 1, or 0 when the search fails.
 * runInjected and runHeld trace a run first to get that number, then hand it to strace as when=
 * for the real run. This works only if both runs make the same calls up to that point, so prepare
 * must restore the same starting state.
 */
#include "support/trace.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tesvo::test {

std::string Call::path() const {
  size_t open = args.find('"');
  if (open == std::string::npos) return {};
  std::string out;
  for (size_t i = open + 1; i < args.size() && args[i] != '"'; ++i) {
    // Copies the backslash and then the character after it, so an escaped quote does not end the
    // path and escapes stay in the result.
    if (args[i] == '\\' && i + 1 < args.size()) out += args[i++];
    out += args[i];
  }
  return out;
}

std::string Call::text() const {
  std::string shown = args;
  // newfstatat(base, "path", RECORD, flags) and fstat(fd, RECORD)
  if (name == "newfstatat" || name == "fstat") {
    // For newfstatat the search starts at the path's closing quote, so commas in the path do no
    // harm. AT_FDCWD, "/a", {st_mode=S_IFREG, st_size=5}, 0 becomes AT_FDCWD, "/a", _, 0.
    size_t from = name == "fstat" ? 0 : shown.find('"', shown.find('"') + 1);
    size_t first = shown.find(", ", from);
    size_t last = name == "fstat" ? shown.size() : shown.rfind(", ");
    if (first != std::string::npos && last != std::string::npos && last > first) {
      shown = shown.substr(0, first) + ", _" + shown.substr(last);
    }
  }
  return name + "(" + shown + ") = " + result;
}

long Call::returned() const {
  if (result.empty() || !(std::isdigit(static_cast<unsigned char>(result[0])) || result[0] == '-')) return -1;
  // Base 10 stops at the first other character: "-1 ENOENT" gives -1, and an address such as
  // 0x7f00 gives 0.
  return std::strtol(result.c_str(), nullptr, 10);
}

std::vector<Call> parseTrace(const std::string& log) {
  std::vector<Call> calls;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = std::min(log.find('\n', pos), log.size());
    std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    // With -f every line starts with the pid, padded with blanks.
    size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0 || digits >= line.size() || line[digits] != ' ') continue;
    Call call;
    call.pid = line.substr(0, digits);
    call.line = line.substr(line.find_first_not_of(' ', digits));
    size_t open = call.line.find('(');
    // The last " = " is taken, since a quoted argument may contain the same text.
    size_t eq = call.line.rfind(" = ");
    if (call.line.starts_with("+++") || call.line.starts_with("---") || open == std::string::npos ||
        eq == std::string::npos || eq < open) {
      continue;
    }
    size_t close = call.line.rfind(')', eq);
    call.name = call.line.substr(0, open);
    call.args = call.line.substr(open + 1, close - open - 1);
    call.result = call.line.substr(call.line.find_first_not_of(' ', eq + 2));
    // Must be read before the next step cuts the notes off: "-1 EIO (Input/output error)
    // (INJECTED)" is left as "-1 EIO".
    call.injected = call.result.ends_with(" (INJECTED)");
    if (size_t note = call.result.find(" ("); note != std::string::npos) call.result.erase(note);
    calls.push_back(std::move(call));
  }
  return calls;
}

Traced traced(RunSpec how, const std::vector<std::string>& options) {
  TempDir logs;
  const std::string log = logs / "trace";
  // Appended after any wrapper already there, so that one starts strace. With -o the log goes to
  // its own file and does not mix with the program's stderr.
  for (const char* word : {"strace", "-f", "-qq", "-o"}) how.wrapper.push_back(word);
  how.wrapper.push_back(log);
  how.wrapper.insert(how.wrapper.end(), options.begin(), options.end());
  Traced t;
  t.result = runProcess(how);
  // The log is read before logs goes out of scope and deletes it.
  t.calls = parseTrace(readFile(log));
  if (!t.calls.empty()) t.pid = t.calls.front().pid;
  return t;
}

Traced traced(const Prefix& prefix, const std::vector<std::string>& words, const std::vector<std::string>& options,
              RunSpec how) {
  return traced(prefix.spec(words, std::move(how)), options);
}

int whenOf(const std::vector<Call>& calls, size_t index) {
  int n = 0;
  // index must lie inside calls. For openat, read, openat and index 2 the result is 2.
  for (size_t i = 0; i <= index && i < calls.size(); ++i) n += calls[i].name == calls[index].name;
  return n;
}

std::vector<int> positions(const std::vector<Call>& calls, const std::string& syscall, std::string_view needle) {
  std::vector<int> out;
  int n = 0;
  for (const Call& c : calls) {
    if (c.name != syscall) continue;
    ++n;
    if (c.has(needle)) out.push_back(n);
  }
  return out;
}

size_t countHolding(const std::vector<Call>& calls, std::string_view needle) {
  return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.has(needle); });
}

size_t countInjected(const std::vector<Call>& calls) {
  return std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.injected; });
}

Locate callWith(std::string syscall, std::string needle) {
  // The strings are captured by value, so the returned function can outlive this call.
  return [=](const std::vector<Call>& calls) {
    std::vector<int> at = positions(calls, syscall, needle);
    return at.empty() ? 0 : at.front();
  };
}

Locate callAfter(std::string syscall, std::string marker, std::string needle, int nth) {
  return [=](const std::vector<Call>& calls) {
    int position = 0, seen = 0;
    bool armed = false;
    for (const Call& c : calls) {
      if (c.name == syscall) {
        ++position;
        if (armed && c.has(needle) && ++seen == nth) return position;
      }
      // Updated after the check, so the line that first holds marker is not itself a match. With
      // write, openat (marker), write, write and nth 2 the result is 3, since position also counts
      // the write before the marker.
      armed = armed || c.has(marker);
    }
    return 0;
  };
}

Locate nextAfter(std::string syscall, std::string marker) {
  return [=](const std::vector<Call>& calls) {
    int position = 0;
    for (const Call& c : calls) {
      position += c.name == syscall;
      // If the marker line is itself a call of syscall it has been counted already, so a marker on
      // the third write gives 4.
      if (c.has(marker)) return position + 1;
    }
    return 0;
  };
}

Locate callOnFd(std::string syscall, std::string opened, int nth) {
  return [=](const std::vector<Call>& calls) {
    int position = 0, seen = 0;
    std::string fd_prefix;
    for (const Call& c : calls) {
      if (c.name == syscall) {
        ++position;
        if (!fd_prefix.empty() && c.args.starts_with(fd_prefix) && ++seen == nth) return position;
      }
      if ((c.name == "openat" || c.name == "open") && c.has(opened) && c.returned() >= 0) {
        // The comma keeps descriptor 3 from matching 30. A later successful open that holds opened
        // replaces the descriptor and restarts the count.
        fd_prefix = std::to_string(c.returned()) + ",";
        seen = 0;
      }
    }
    return 0;
  };
}

Locate lastCall(std::function<bool(const std::vector<Call>&, size_t)> which) {
  return [=](const std::vector<Call>& calls) {
    int found = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      // Overwritten at each match, so the last one remains, as a when= number and not an index.
      if (which(calls, i)) found = whenOf(calls, i);
    }
    return found;
  };
}

Traced runInjected(const Prefix& prefix, const std::vector<std::string>& words,
                   const std::vector<Injection>& injections, const std::function<void()>& prepare, RunSpec how,
                   const std::vector<std::string>& options) {
  std::vector<std::string> in_force = options;
  size_t expected = 0;
  bool counted = true;
  for (const Injection& injection : injections) {
    prepare();
    // Traced with the earlier injections in force, because they may change which calls follow; the
    // order of the list therefore matters.
    Traced clean = traced(prefix, words, in_force, how);
    int when = injection.at(clean.calls);
    EXPECT_GT(when, 0) << "no " << injection.syscall << " call to inject into";
    std::string range = std::to_string(when);
    if (injection.onwards) range += "+";
    // With when 3 and times 2 the range is "3..4"; with onwards and times 1 it is "3+".
    if (injection.times > 1) range += ".." + std::to_string(when + injection.times - 1);
    in_force.push_back("-e");
    in_force.push_back("inject=" + injection.syscall + ":" + injection.action + ":when=" + range);
    expected += static_cast<size_t>(injection.times);
    // An open-ended injection has no fixed number of hits, so one of them turns off the exact
    // count below.
    counted = counted && !injection.onwards;
  }
  prepare();
  Traced run = traced(prefix, words, in_force, how);
  if (counted) {
    EXPECT_EQ(countInjected(run.calls), expected) << ::testing::PrintToString(in_force);
  }
  return run;
}

Traced runHeld(const Prefix& prefix, const std::vector<std::string>& words, const Hold& hold,
               const std::function<void()>& prepare, const std::function<bool()>& ready,
               const std::function<void()>& act, RunSpec how) {
  prepare();
  Traced clean = traced(prefix, words, {}, how);
  int when = hold.at(clean.calls);
  EXPECT_GT(when, 0) << "no " << hold.syscall << " call to hold";
  prepare();
  Traced run;
  // The thread writes run and this one reads it only after join, so no lock is needed.
  std::thread runner([&] {
    run = traced(prefix, words, {"-e", "inject=" + hold.syscall + ":" + hold.delay + ":when=" + std::to_string(when)},
                 how);
  });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!(seen = ready()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (seen) act();
  // Joined even when ready() never held, since destroying a joinable thread ends the process.
  runner.join();
  EXPECT_TRUE(seen) << "the run never reached the held call";
  return run;
}

}  // namespace tesvo::test
