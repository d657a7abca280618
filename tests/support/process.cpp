/*
 * Starts a child process with chosen arguments, environment, descriptors and signal state, then
 * collects what it prints and how it ends. runProcess builds the argument vector, forks, sets up
 * the child and drains its pipes before it waits for the exit status. asNobody and environmentWith
 * prepare parts of a RunSpec for that call, while runningProcess searches /proc on its own.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tesvo::test {

namespace {

// The result points into words, so that vector must stay alive and unchanged until exec has used
// it. The closing null is the end mark the exec calls require.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes in one loop, because a child that fills one pipe while the parent waits on the
// other would block for good. A descriptor of -1 is skipped by poll, which serves both for an
// uncaptured stderr and for a pipe already at its end.
void drain(int out_fd, int err_fd, RunResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

std::string builtBinary() { return TESVO_BINARY; }

std::optional<pid_t> runningProcess(const std::string& exe) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are wholly a positive number are processes; "self" parses as 0 and is passed
    // over.
    if (pid <= 0 || *end != '\0') continue;
    char link[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), link, sizeof link);
    // readlink adds no terminating null, so the length comes from n. A link that cannot be read is
    // skipped, and exe must equal the link's full text.
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == exe) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

RunSpec asNobody(RunSpec how) {
  const std::string id = std::to_string(NOBODY);
  std::vector<std::string> wrapper = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  // Goes in front of an existing wrapper, so that wrapper also runs as NOBODY.
  how.wrapper.insert(how.wrapper.begin(), wrapper.begin(), wrapper.end());
  return how;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The names are compared with their "=" included, so a setting PATH=x replaces PATH=/bin but
    // leaves PATHS=/bin alone.
    for (const auto& s : settings) replaced |= entry.substr(0, entry.find('=') + 1) == s.substr(0, s.find('=') + 1);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

RunResult runProcess(const RunSpec& how) {
  std::vector<std::string> exec_argv = how.wrapper;
  std::string program = how.program.empty() && !how.argv.empty() ? how.argv[0] : how.program;
  if (!how.wrapper.empty()) {
    // The wrapper execs the program itself; it can only pass a non-empty argv.
    exec_argv.push_back(program);
    // argv[0] is left out because program stands in its place: wrapper {"strace", "-f"} with argv
    // {"/p/tesvo", "x"} gives strace -f /p/tesvo x.
    for (size_t i = 1; i < how.argv.size(); ++i) exec_argv.push_back(how.argv[i]);
    program = how.wrapper[0];
  } else {
    exec_argv = how.argv;
  }
  std::vector<std::string> env_words = how.env.value_or(std::vector<std::string>{});
  auto argv_ptrs = pointers(exec_argv);
  auto env_ptrs = pointers(env_words);

  int out_pipe[2], err_pipe[2] = {-1, -1};
  // O_CLOEXEC drops the original pipe ends at exec, while the copies dup2 makes on 1 and 2 stay
  // open. It also keeps them out of programs started meanwhile from another thread, which would
  // otherwise delay end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
  bool capture_err = how.stderr_fd == -1;
  if (capture_err && pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    if (capture_err) {
      dup2(err_pipe[1], 2);
    } else if (how.stderr_fd == -2) {
      close(2);
    } else if (how.stderr_fd != 2) {
      dup2(how.stderr_fd, 2);
    }
    if (how.umask) ::umask(*how.umask);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(126);
    // A program path that wrappers must find on PATH stays a bare name.
    bool search = program.find('/') == std::string::npos;
    if (how.env) {
      if (search) execvpe(program.c_str(), argv_ptrs.data(), env_ptrs.data());
      else execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
    } else {
      if (search) execvp(program.c_str(), argv_ptrs.data());
      else execve(program.c_str(), argv_ptrs.data(), environ);
    }
    // Goes to the stdout pipe, so the reason appears in result.out beside exit code 127; a failed
    // chdir gives 126 and no text.
    dprintf(out_pipe[1], "exec %s failed: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  // The parent's write ends must be closed before drain, which otherwise never sees end of file.
  close(out_pipe[1]);
  if (capture_err) close(err_pipe[1]);

  RunResult result;
  drain(out_pipe[0], capture_err ? err_pipe[0] : -1, result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string printable(const std::string& bytes) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, so 0xc3 prints as \xc3. A backslash passes
  // through unchanged.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tesvo::test
