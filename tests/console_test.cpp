// Unit tests of the console layer: the message format engine, the write loop
// behind every message, and the top-level error line.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.hpp"
#include "support/messages.hpp"

using tesvo::Error;
using tesvo::MessageArg;

namespace {

// ---------------------------------------------------------------------------
// expandMessage

struct ExpandCase {
  const char* label;
  std::string_view format;
  std::vector<MessageArg> args;
  std::vector<std::string> pieces;  // expected, in order
};

// The expected pieces come from the tests' table of messages, filled with the
// same texts (an error as its name).
std::vector<ExpandCase> expandCases() {
  using namespace tesvo;
  using namespace std::literals;
  using test::messagePieces;
  return {
      {"bad command", BAD_COMMAND, {RED, "serve"sv, RESET}, messagePieces("bad_command", {"serve"})},
      // An empty value is no piece at all: the apostrophes come out side by side.
      {"bad command, empty word", BAD_COMMAND, {RED, ""sv, RESET}, messagePieces("bad_command", {""})},
      // Values are written verbatim: a zero byte inside, or slot syntax, stays as it is.
      {"value with a zero byte", BAD_COMMAND, {RED, "a\0b"sv, RESET},
       messagePieces("bad_command", {std::string("a\0b", 3)})},
      {"value that looks like a slot", BAD_COMMAND, {RED, "{s}{any}"sv, RESET},
       messagePieces("bad_command", {"{s}{any}"})},
      // An error slot is two pieces, with no space after the dot.
      {"no templates root", NO_TEMPLATES_ROOT, {RED, "/opt/x/templates"sv, Error::FileNotFound, RESET},
       messagePieces("no_templates_root", {"/opt/x/templates", "FileNotFound"})},
      {"no such template", NO_SUCH_TEMPLATE, {RED, "hexagonal"sv, RESET},
       messagePieces("no_such_template", {"hexagonal"})},
      {"target not openable", TARGET_NOT_OPENABLE, {RED, "out/app"sv, Error::NotDir, RESET},
       messagePieces("target_not_openable", {"out/app", "NotDir"})},
      {"progress", PROGRESS, {CYAN, "clean"sv, RESET}, messagePieces("progress", {"clean"})},
      {"file exists", FILE_EXISTS, {RED, "main.py"sv, RESET}, messagePieces("file_exists", {"main.py"})},
      {"directory exists", DIRECTORY_EXISTS, {RED, "app"sv, RESET}, messagePieces("directory_exists", {"app"})},
      {"directory not created", DIRECTORY_NOT_CREATED, {RED, "app"sv, Error::NoSpaceLeft, RESET},
       messagePieces("directory_not_created", {"app", "NoSpaceLeft"})},
      // Adjacent slots leave empty literal pieces between them, which are skipped.
      {"adjacent slots", "{s}{s}\nT{s}", {BOLD, CYAN, RESET},
       {"\x1b[1m", "\x1b[36m", "\nT", "\x1b[0m"}},
      {"slot without an argument renders empty", "[{s}|{any}]", {}, {"[", "|", "]"}},
  };
}

TEST(ExpandMessage, PiecesInOrderWithEmptyOnesSkipped) {
  for (const auto& c : expandCases()) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> got;
    bool done = tesvo::expandMessage(c.format, std::span<const MessageArg>(c.args), [&](std::string_view piece) {
      got.emplace_back(piece);
      return true;
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(got, c.pieces);
  }
}

TEST(ExpandMessage, StopsAtTheFirstRefusedPiece) {
  for (const auto& c : expandCases()) {
    for (size_t refuse_at = 1; refuse_at <= c.pieces.size(); ++refuse_at) {
      SCOPED_TRACE(std::string(c.label) + ", emit refuses piece " + std::to_string(refuse_at));
      std::vector<std::string> got;
      bool done = tesvo::expandMessage(c.format, std::span<const MessageArg>(c.args), [&](std::string_view piece) {
        got.emplace_back(piece);
        return got.size() < refuse_at;
      });
      EXPECT_FALSE(done);
      EXPECT_EQ(got, std::vector<std::string>(c.pieces.begin(), c.pieces.begin() + refuse_at));
    }
  }
}

// ---------------------------------------------------------------------------
// writeAll through its WriteFn seam. The kernel cannot be made to accept part
// of a write on demand, so a scripted stand-in plays it.

struct Step {
  ssize_t accept;  // bytes taken (at most what is offered); -1 = fail with error
  int error = 0;
};

struct FakeWrite {
  static inline std::vector<Step> script;
  static inline size_t next_step = 0;
  static inline std::vector<size_t> offered;  // count passed to each call
  static inline std::vector<int> fds;
  static inline std::string received;

  static void reset(std::vector<Step> steps) {
    script = std::move(steps);
    next_step = 0;
    offered.clear();
    fds.clear();
    received.clear();
  }

  // Past the end of the script every write is taken whole.
  static ssize_t write(int fd, const void* bytes, size_t count) {
    offered.push_back(count);
    fds.push_back(fd);
    Step step = next_step < script.size() ? script[next_step++] : Step{static_cast<ssize_t>(count)};
    if (step.accept < 0) {
      errno = step.error;
      return -1;
    }
    size_t taken = std::min(count, static_cast<size_t>(step.accept));
    received.append(static_cast<const char*>(bytes), taken);
    return static_cast<ssize_t>(taken);
  }
};

struct WriteAllCase {
  const char* label;
  std::string bytes;
  std::vector<Step> script;
  bool result;
  std::string received;
  std::vector<size_t> offered;
};

TEST(WriteAll, CompletesShortAndInterruptedWritesAndStopsOnOtherErrors) {
  const std::vector<WriteAllCase> cases = {
      {"taken whole", "hello", {}, true, "hello", {5}},
      {"one byte at a time", "hello", {{1}, {1}, {1}, {1}, {1}}, true, "hello", {5, 4, 3, 2, 1}},
      {"short then the rest", "hello", {{2}}, true, "hello", {5, 3}},
      {"EINTR repeated", "hello", {{-1, EINTR}, {-1, EINTR}, {-1, EINTR}}, true, "hello", {5, 5, 5, 5}},
      {"EINTR after a short write", "hello", {{2}, {-1, EINTR}, {1}}, true, "hello", {5, 3, 3, 2}},
      {"EIO first", "hello", {{-1, EIO}}, false, "", {5}},
      {"EIO after a short write", "hello", {{3}, {-1, EIO}}, false, "hel", {5, 2}},
      {"EPIPE after EINTR", "hello", {{-1, EINTR}, {-1, EPIPE}}, false, "", {5, 5}},
      {"EAGAIN", "hello", {{-1, EAGAIN}}, false, "", {5}},
      {"EBADF", "hello", {{-1, EBADF}}, false, "", {5}},
      {"nothing to write", "", {{-1, EIO}}, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWrite::reset(c.script);
    EXPECT_EQ(tesvo::writeAll(7, c.bytes, &FakeWrite::write), c.result);
    EXPECT_EQ(FakeWrite::received, c.received);
    EXPECT_EQ(FakeWrite::offered, c.offered);
    EXPECT_EQ(FakeWrite::fds, std::vector<int>(c.offered.size(), 7));
  }
}

// ---------------------------------------------------------------------------
// printTopLevelError, written by a forked child whose descriptor 2 is a
// sequenced-packet socket: each write arrives as one record, so the records
// show how many writes the line took.

std::vector<std::string> stderrWritesOfChild(const std::function<void()>& body) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::vector<std::string> writes;
  char buf[8192];
  for (ssize_t n; (n = recv(fds[0], buf, sizeof buf, 0)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    writes.emplace_back(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return writes;
}

TEST(TopLevelError, IsOneUncolouredLowerCaseLineInOneWrite) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::FileNotFound, "error: FileNotFound\n"},
      {Error::OutOfMemory, "error: OutOfMemory\n"},
      {Error::AccessDenied, "error: AccessDenied\n"},
      {Error::SystemFdQuotaExceeded, "error: SystemFdQuotaExceeded\n"},
  };
  for (const auto& [error, line] : cases) {
    std::vector<std::string> writes = stderrWritesOfChild([error] { tesvo::printTopLevelError(error); });
    EXPECT_EQ(writes, std::vector<std::string>{line});
  }
  std::vector<std::string> writes = stderrWritesOfChild([] { tesvo::printTopLevelError(Error::FileNotFound); });
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), 20u);
}

}  // namespace
