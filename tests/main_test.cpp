// End-to-end tests of the entry point: dispatch on the command word, the help
// screen, exit statuses, and how writing to standard error copes with every
// kind of failure. The built binary runs from a temporary prefix; faults are
// injected into the real process with strace, at positions read from a clean
// trace of the same binary (a sanitizer build makes calls of its own).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "args.hpp"
#include "support/prefix.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace tesvo::test;

namespace {

// The help screen as it reaches the user, escape sequences included: 405 bytes.
const std::string HELP =
    "\x1b[1m\x1b[36m\n"
    "tesvo - native FastAPI architecture generator\x1b[0m\n"
    "\n"
    "\x1b[33mUsage:\x1b[0m tesvo <COMMAND> [OPTIONS]\n"
    "\n"
    "\x1b[33mCommands:\x1b[0m\n"
    "  \x1b[32minit\x1b[0m      Create a new project from template\n"
    "  \x1b[32mhelp\x1b[0m      Display documentation for a command\n"
    "\n"
    "\x1b[33mOptions for 'init':\x1b[0m\n"
    "  \x1b[36m--type\x1b[0m    <TYPE>  Architecture type (default: clean)\n"
    "  \x1b[36m--target\x1b[0m  <DIR>   Target directory for generation (default: .)\n"
    "\n";

std::string badCommand(const std::string& word) {
  return "\x1b[31mError: Unknown command '" + word + "'\x1b[0m\n\n";
}

// The test's own environment with some variables set or replaced.
std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& s : settings) replaced |= entry.substr(0, entry.find('=') + 1) == s.substr(0, s.find('=') + 1);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

void expectRun(const RunResult& r, int status, const std::string& err) {
  EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
  EXPECT_EQ(r.exit_code, status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err) << "got:      " << printable(r.err) << "\nexpected: " << printable(err);
}

// ---------------------------------------------------------------------------
// The help screen and dispatch

TEST(Help, SameScreenForEveryWayOfAskingForIt) {
  Prefix p;
  std::string other_name = p.root() + "/bin/fastapi-gen";
  copyFile(p.binary(), other_name);
  const std::vector<std::pair<const char*, std::function<RunResult()>>> cases = {
      {"no command word", [&] { return p.run({}); }},
      {"help", [&] { return p.run({"help"}); }},
      {"help with further words", [&] { return p.run({"help", "x", "y"}); }},
      {"NO_COLOR set", [&] { return p.run({"help"}, {.env = environmentWith({"NO_COLOR=1"})}); }},
      {"TERM=dumb", [&] { return p.run({}, {.env = environmentWith({"TERM=dumb"})}); }},
      {"another file name", [&] { return runProcess({.argv = {other_name, "help"}, .cwd = p.work()}); }},
      {"another argv[0]", [&] { return runProcess({.argv = {"gen"}, .program = p.binary(), .cwd = p.work()}); }},
      {"empty argument vector", [&] { return runProcess({.argv = {}, .program = p.binary(), .cwd = p.work()}); }},
  };
  for (const auto& [label, run] : cases) {
    SCOPED_TRACE(label);
    expectRun(run(), 0, HELP);
  }
}

// Checks the screen against its layout figures, so that the literal above is
// known to be right: 405 bytes, 329 visible in 13 lines, 5 of them empty.
TEST(Help, ScreenLayout) {
  Prefix p;
  RunResult r = p.run({"help"});
  ASSERT_EQ(r.err, HELP) << printable(r.err);
  std::string visible = std::regex_replace(r.err, std::regex("\x1b\\[[0-9]+m"), "");
  EXPECT_EQ(r.err.size(), 405u);
  EXPECT_EQ(visible.size(), 329u);
  std::vector<size_t> widths;
  std::istringstream lines(visible);
  for (std::string line; std::getline(lines, line);) widths.push_back(line.size());
  EXPECT_EQ(widths, (std::vector<size_t>{0, 45, 0, 32, 0, 9, 46, 47, 0, 19, 54, 64, 0}));
  EXPECT_TRUE(visible.ends_with("(default: .)\n\n"));
  // Descriptions and placeholders start at column 12, option descriptions at 20.
  EXPECT_NE(visible.find("\n  init      Create"), std::string::npos);
  EXPECT_NE(visible.find("\n  --type    <TYPE>  Architecture"), std::string::npos);
  EXPECT_NE(visible.find("\n  --target  <DIR>   Target"), std::string::npos);
}

TEST(Dispatch, RejectsEveryOtherWordVerbatim) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"HELP"}, "HELP"},
      {{"Help"}, "Help"},
      {{"--help"}, "--help"},
      {{"-h"}, "-h"},
      {{"hel"}, "hel"},
      {{"INIT"}, "INIT"},
      {{"init "}, "init "},
      {{""}, ""},
      {{"--type", "api", "init"}, "--type"},
      {{"\x1b[7mx\ny\xff\xc3("}, "\x1b[7mx\ny\xff\xc3("},
  };
  Prefix p;
  for (const auto& [words, shown] : cases) {
    SCOPED_TRACE(printable(words[0]));
    expectRun(p.run(words), 1, badCommand(shown) + HELP);
  }
}

TEST(Dispatch, ArgsCursor) {
  std::string a = "a", empty, b = "b";
  char* words[] = {a.data(), empty.data(), b.data(), nullptr};
  tesvo::Args args(3, words);
  args.skip();
  EXPECT_EQ(args.next(), std::optional<std::string_view>(""));
  EXPECT_EQ(args.next(), std::optional<std::string_view>("b"));
  EXPECT_EQ(args.next(), std::nullopt);
  args.skip();
  EXPECT_EQ(args.next(), std::nullopt);

  char* none[] = {nullptr};
  tesvo::Args no_words(0, none);
  no_words.skip();
  EXPECT_EQ(no_words.next(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Standard error redirected, broken or closed

TEST(Stderr, StatusSurvivesEveryDestination) {
  // The child must meet SIGPIPE with the default disposition, not one
  // inherited from whatever started the tests.
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);

  Prefix p;
  TempDir dir;
  const std::vector<std::tuple<std::string, int, std::string>> commands = {
      {"help", 0, HELP},
      {"nope", 1, badCommand("nope") + HELP},
  };
  for (const auto& [word, status, bytes] : commands) {
    SCOPED_TRACE(word);
    {
      SCOPED_TRACE("file");
      std::string path = dir / (word + ".err");
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      expectRun(p.run({word}, {.stderr_fd = fd}), status, "");
      close(fd);
      EXPECT_EQ(readFile(path), bytes) << printable(readFile(path));
    }
    {
      SCOPED_TRACE("pipe whose reader is gone");
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      close(fds[0]);
      expectRun(p.run({word}, {.stderr_fd = fds[1]}), status, "");
      close(fds[1]);
    }
    {
      SCOPED_TRACE("closed");
      expectRun(p.run({word}, {.stderr_fd = -2}), status, "");
    }
  }
}

// ---------------------------------------------------------------------------
// strace: clean traces and injected faults

struct Call {
  int pid;
  std::string name;
  std::string line;
};

struct Traced {
  RunResult result;
  std::vector<Call> calls;

  // 1-based invocation numbers, as strace's when= counts them, of the calls
  // to `name` whose line contains `needle`.
  std::vector<int> positions(const std::string& name, const std::string& needle) const {
    std::vector<int> out;
    int n = 0;
    for (const auto& c : calls) {
      if (c.name != name) continue;
      ++n;
      if (c.line.find(needle) != std::string::npos) out.push_back(n);
    }
    return out;
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.line.find(needle) != std::string::npos;
    return n;
  }
};

Traced traced(const Prefix& p, const std::vector<std::string>& words, const std::string& inject = "") {
  TempDir dir;
  std::string log = dir / "trace";
  RunSpec how{.wrapper = {"strace", "-f", "-o", log}};
  if (!inject.empty()) how.wrapper.insert(how.wrapper.end(), {"-e", "inject=" + inject});
  Traced t{p.run(words, how), {}};
  std::ifstream in(log);
  static const std::regex call_line(R"(^(\d+) +([a-z0-9_]+)\(.*)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, call_line)) t.calls.push_back({std::stoi(m[1]), m[2], line});
  }
  EXPECT_FALSE(t.calls.empty()) << "no trace in " << log;
  return t;
}

const char* const STDERR_WRITE = "write(2, ";

TEST(Trace, OneWritePerPieceAndANoopSigpipeHandler) {
  Prefix p;
  const std::vector<std::tuple<std::vector<std::string>, int, std::string, size_t>> cases = {
      {{"help"}, 0, HELP, 33},
      {{"bad"}, 1, badCommand("bad") + HELP, 6 + 33},
  };
  for (const auto& [words, status, bytes, writes] : cases) {
    SCOPED_TRACE(words[0]);
    Traced t = traced(p, words);
    expectRun(t.result, status, bytes);
    EXPECT_EQ(t.count(STDERR_WRITE), writes);
    EXPECT_EQ(t.positions("write", "").size(), writes) << "writes elsewhere than standard error";

    // SIGPIPE gets a handler (not SIG_IGN) with an empty mask and no flags of
    // ours (the C library adds SA_RESTORER), once, before anything is written.
    std::vector<int> sigpipe = t.positions("rt_sigaction", "rt_sigaction(SIGPIPE,");
    ASSERT_EQ(sigpipe.size(), 1u);
    std::string line;
    for (const auto& c : t.calls) {
      if (c.line.find("rt_sigaction(SIGPIPE,") != std::string::npos) line = c.line;
      if (c.name == "write") {
        EXPECT_FALSE(line.empty()) << "write before the SIGPIPE handler";
      }
    }
    EXPECT_TRUE(std::regex_search(
        line, std::regex(R"(rt_sigaction\(SIGPIPE, \{sa_handler=0x[0-9a-f]+, sa_mask=\[\], )"
                         R"(sa_flags=SA_RESTORER, sa_restorer=0x[0-9a-f]+\}, NULL, 8\) = 0$)")))
        << line;
  }
}

// EINTR on any write, once or several times running, is repeated and the
// whole output still arrives; each interrupted call costs one extra write.
TEST(Trace, InterruptedWritesAreRepeated) {
  struct Case {
    std::string word;
    int write_number;  // which write to standard error is interrupted (1-based)
    int times;         // how many times in a row
  };
  const std::vector<Case> cases = {
      {"help", 1, 1}, {"help", 3, 1}, {"help", 33, 1}, {"help", 1, 3},
      {"bad", 3, 1},  {"bad", 6, 1},  {"bad", 7, 1},   {"bad", 1, 4},
  };
  Prefix p;
  Traced help = traced(p, {"help"});
  Traced bad = traced(p, {"bad"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + ", write " + std::to_string(c.write_number) + " x" + std::to_string(c.times));
    const Traced& clean = c.word == "help" ? help : bad;
    std::vector<int> at = clean.positions("write", STDERR_WRITE);
    ASSERT_LE(c.write_number, static_cast<int>(at.size()));
    int first = at[c.write_number - 1];
    std::string when = std::to_string(first) + ".." + std::to_string(first + c.times - 1);
    Traced t = traced(p, {c.word}, "write:error=EINTR:when=" + when);
    expectRun(t.result, c.word == "help" ? 0 : 1, c.word == "help" ? HELP : badCommand("bad") + HELP);
    EXPECT_EQ(t.count("= -1 EINTR (Interrupted system call) (INJECTED)"), static_cast<size_t>(c.times));
    EXPECT_EQ(t.count(STDERR_WRITE), clean.count(STDERR_WRITE) + c.times);
  }
}

// Any other failed write ends that message silently; the next message starts
// afresh, and the exit status does not change.
TEST(Trace, FailedWritesDropTheRestOfTheirMessageOnly) {
  struct Case {
    const char* label;
    std::string word;
    int write_number;  // the write to standard error that fails; 0: every write
    std::string err;
    size_t writes;
  };
  const std::vector<Case> cases = {
      {"second write of the bad-command message", "bad", 2, "\x1b[31m" + HELP, 2 + 33},
      {"last write of the bad-command message", "bad", 6, "\x1b[31mError: Unknown command 'bad'\x1b[0m" + HELP,
       6 + 33},
      {"first write of the help screen after it", "bad", 7, badCommand("bad"), 6 + 1},
      {"every write, help", "help", 0, "", 1},
      {"every write, bad command", "bad", 0, "", 1 + 1},
  };
  Prefix p;
  Traced help = traced(p, {"help"});
  Traced bad = traced(p, {"bad"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string when = "1+";
    if (c.write_number > 0) {
      std::vector<int> at = (c.word == "help" ? help : bad).positions("write", STDERR_WRITE);
      ASSERT_LE(c.write_number, static_cast<int>(at.size()));
      when = std::to_string(at[c.write_number - 1]);
    }
    Traced t = traced(p, {c.word}, "write:error=EIO:when=" + when);
    expectRun(t.result, c.word == "help" ? 0 : 1, c.err);
    EXPECT_EQ(t.count(STDERR_WRITE), c.writes);
  }
}

// A failure to install the SIGPIPE handler is a panic: one line naming the
// thread, then death by SIGABRT before main runs.
TEST(Trace, SigpipeHandlerFailurePanics) {
  Prefix p;
  Traced clean = traced(p, {"help"});
  std::vector<int> at = clean.positions("rt_sigaction", "rt_sigaction(SIGPIPE,");
  ASSERT_EQ(at.size(), 1u);
  Traced t = traced(p, {"help"}, "rt_sigaction:error=EINVAL:when=" + std::to_string(at[0]));
  EXPECT_EQ(t.result.signal, SIGABRT) << strsignal(t.result.signal);
  EXPECT_EQ(t.result.exit_code, -1);
  EXPECT_EQ(t.result.out, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      t.result.err, m,
      std::regex("thread ([0-9]+) panic: failed to set noop SIGPIPE handler: OperationNotSupported\n")))
      << printable(t.result.err);
  int pid = 0;
  for (const auto& c : t.calls) {
    if (c.line.find("rt_sigaction(SIGPIPE,") != std::string::npos) pid = c.pid;
  }
  EXPECT_EQ(m[1].str(), std::to_string(pid));
  EXPECT_EQ(t.count(STDERR_WRITE), 1u);
}

}  // namespace
