/*
 * Runs a test body in a forked child and turns its failures into failures of the calling test. One
 * pipe joins the two processes: the child's listener writes a record for each failure, and the
 * parent reads to end of file before it waits. Waiting first could hang, since a child blocked on
 * a full pipe would never exit.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tesvo::test {

namespace {

void writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // With the pipe unusable the exit status is the only report left, and 3 trips the parent's
    // check for 0.
    if (n <= 0) ::_exit(3);
    done += static_cast<size_t>(n);
  }
}

// Sends every failure of the child's body to the parent, one record each ending in a zero byte.
class Forwarder : public ::testing::EmptyTestEventListener {
 public:
  explicit Forwarder(int fd) : fd_(fd) {}
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    // The parent's own report of it carries the same scoped traces.
    std::string message = result.message();
    message = message.substr(0, message.find("\nGoogle Test trace:"));
    std::string record = std::string(result.file_name() ? result.file_name() : "?") + ":" +
                         std::to_string(result.line_number()) + ": " + message;
    writeAll(fd_, record + '\0');
  }

 private:
  int fd_;
};

// A failed ASSERT only returns from the function it stands in, so the child still exits with 0 and
// the failure travels by the pipe alone. Ending in _exit leaves the stdio buffers and exit
// handlers copied from the parent alone.
[[noreturn]] void runChild(const ChildSetup& setup, const std::function<void()>& body, int fd) {
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  // The parent prints the failures; the child only forwards them.
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new Forwarder(fd));
  if (setup.umask) ::umask(*setup.umask);
  // Groups go before the user, because giving up root's uid also gives up the right to change
  // them.
  if (setup.as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                          ::setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
    ADD_FAILURE() << "cannot become nobody";
  } else {
    body();
  }
  ::_exit(0);
}

}  // namespace

void inChild(ChildSetup setup, const std::function<void()>& body) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    runChild(setup, body, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (size_t start = 0; start < said.size();) {
    size_t end = said.find('\0', start);
    // A child that dies while writing can leave a last record without its zero byte; that record
    // runs to the end of what was read.
    if (end == std::string::npos) end = said.size();
    ADD_FAILURE() << "in the child: " << said.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end normally: " << status;
}

}  // namespace tesvo::test
