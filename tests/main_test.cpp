// End-to-end tests of the entry point: dispatch on the command word, the help
// screen, exit statuses, and how writing to standard error copes with every
// kind of failure. The built binary runs from a temporary prefix; faults are
// injected into the real process with strace, at positions read from a clean
// trace of the same binary (a sanitizer build makes calls of its own).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "args.hpp"
#include "fs.hpp"
#include "support/messages.hpp"
#include "support/prefix.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/trace.hpp"

using namespace tesvo::test;

namespace {

const std::string& HELP = HELP_SCREEN;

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

// Checks the screen against its layout figures, so that the shared literal is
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

// The runs start with SIGPIPE at its default disposition (runProcess sees to it):
// the program's own handler is what keeps a broken pipe from killing it.
TEST(Stderr, StatusSurvivesEveryDestination) {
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

// A run under strace with at most one injection.
Traced traceRun(const Prefix& p, const std::vector<std::string>& words, const std::string& inject = "") {
  Traced t = traced(p, words, inject.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"-e", "inject=" + inject});
  EXPECT_FALSE(t.calls.empty()) << "no trace";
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
    Traced t = traceRun(p, words);
    expectRun(t.result, status, bytes);
    EXPECT_EQ(countHolding(t.calls, STDERR_WRITE), writes);
    EXPECT_EQ(positions(t.calls, "write", "").size(), writes) << "writes elsewhere than standard error";

    // SIGPIPE gets a handler (not SIG_IGN) with an empty mask and no flags of
    // ours (the C library adds SA_RESTORER), once, before anything is written.
    std::vector<int> sigpipe = positions(t.calls, "rt_sigaction", "rt_sigaction(SIGPIPE,");
    ASSERT_EQ(sigpipe.size(), 1u);
    std::string line;
    for (const auto& c : t.calls) {
      if (c.has("rt_sigaction(SIGPIPE,")) line = c.line;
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
  Traced help = traceRun(p, {"help"});
  Traced bad = traceRun(p, {"bad"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + ", write " + std::to_string(c.write_number) + " x" + std::to_string(c.times));
    const Traced& clean = c.word == "help" ? help : bad;
    std::vector<int> at = positions(clean.calls, "write", STDERR_WRITE);
    ASSERT_LE(c.write_number, static_cast<int>(at.size()));
    int first = at[c.write_number - 1];
    std::string when = std::to_string(first) + ".." + std::to_string(first + c.times - 1);
    Traced t = traceRun(p, {c.word}, "write:error=EINTR:when=" + when);
    expectRun(t.result, c.word == "help" ? 0 : 1, c.word == "help" ? HELP : badCommand("bad") + HELP);
    EXPECT_EQ(countHolding(t.calls, "= -1 EINTR (Interrupted system call) (INJECTED)"), static_cast<size_t>(c.times));
    EXPECT_EQ(countHolding(t.calls, STDERR_WRITE), countHolding(clean.calls, STDERR_WRITE) + c.times);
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
  // The bad-command message as far as its first n writes.
  auto badCommandUpTo = [](size_t n) {
    const std::vector<std::string> pieces = messagePieces("bad_command", {"bad"});
    std::string out;
    for (size_t i = 0; i < n && i < pieces.size(); ++i) out += pieces[i];
    return out;
  };
  const std::vector<Case> cases = {
      {"second write of the bad-command message", "bad", 2, badCommandUpTo(1) + HELP, 2 + 33},
      {"last write of the bad-command message", "bad", 6, badCommandUpTo(5) + HELP, 6 + 33},
      {"first write of the help screen after it", "bad", 7, badCommand("bad"), 6 + 1},
      {"every write, help", "help", 0, "", 1},
      {"every write, bad command", "bad", 0, "", 1 + 1},
  };
  Prefix p;
  Traced help = traceRun(p, {"help"});
  Traced bad = traceRun(p, {"bad"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string when = "1+";
    if (c.write_number > 0) {
      std::vector<int> at = positions((c.word == "help" ? help : bad).calls, "write", STDERR_WRITE);
      ASSERT_LE(c.write_number, static_cast<int>(at.size()));
      when = std::to_string(at[c.write_number - 1]);
    }
    Traced t = traceRun(p, {c.word}, "write:error=EIO:when=" + when);
    expectRun(t.result, c.word == "help" ? 0 : 1, c.err);
    EXPECT_EQ(countHolding(t.calls, STDERR_WRITE), c.writes);
  }
}

// A failure to install the SIGPIPE handler is a panic: one line naming the
// thread, then death by SIGABRT before main runs.
TEST(Trace, SigpipeHandlerFailurePanics) {
  Prefix p;
  Traced clean = traceRun(p, {"help"});
  std::vector<int> at = positions(clean.calls, "rt_sigaction", "rt_sigaction(SIGPIPE,");
  ASSERT_EQ(at.size(), 1u);
  Traced t = traceRun(p, {"help"}, "rt_sigaction:error=EINVAL:when=" + std::to_string(at[0]));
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
    if (c.has("rt_sigaction(SIGPIPE,")) pid = std::stoi(c.pid);
  }
  EXPECT_EQ(m[1].str(), std::to_string(pid));
  EXPECT_EQ(countHolding(t.calls, STDERR_WRITE), 1u);
}

// A write that takes nothing of a non-empty piece fails like any other: offered
// again, it would take nothing for ever.
TEST(Trace, WritesThatTakeNothingFail) {
  Prefix p;
  Traced help = traceRun(p, {"help"});
  std::vector<int> at = positions(help.calls, "write", STDERR_WRITE);
  ASSERT_GE(at.size(), 3u);
  const std::tuple<const char*, std::string, std::string, size_t> cases[] = {
      {"every write", "1+", "", 1},
      {"the third write", std::to_string(at[2]), palette::BOLD + palette::CYAN, 3},
  };
  for (const auto& [label, when, err, writes] : cases) {
    SCOPED_TRACE(label);
    Traced t = traced(p, {"help"}, {"-e", "inject=write:retval=0:when=" + when},
                      {.wrapper = {"timeout", "-s", "KILL", "10"}});
    expectRun(t.result, 0, err);
    EXPECT_EQ(countHolding(t.calls, STDERR_WRITE), writes);
  }
}

// Past the file-size limit a write fails with EFBIG instead of killing the
// process: the temporary file goes, a message that cannot be written is dropped,
// and the status is 1.
TEST(Limits, FileSizeLimitFailsTheCopyWithoutASignal) {
  Prefix p;
  makeDirs(p.templates() + "/t");
  writeFile(p.templates() + "/t/big", patternBytes(100000));
  const std::string out = p.work() + "/out";
  TempDir logs;
  const std::string log = logs / "stderr";
  struct Case {
    const char* limit;
    bool stderr_to_file;
    std::string err;
  };
  const Case cases[] = {
      {"--fsize=40960", false, progress("t")},
      {"--fsize=0", true, ""},  // the progress line itself is past the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    removeTree(out);
    tesvo::UniqueFd err_file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(err_file.get(), 0);
    RunResult r = p.run({"init", "--type", "t", "--target", "out"},
                        {.wrapper = {"prlimit", c.limit}, .stderr_fd = c.stderr_to_file ? err_file.get() : -1});
    EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(c.stderr_to_file ? readFile(log) : r.err, c.err);
    EXPECT_EQ(listTree(out), std::vector<std::string>{});
  }
}

}  // namespace
