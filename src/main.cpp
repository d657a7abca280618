#include <signal.h>
#include <unistd.h>

#include "args.hpp"
#include "console.hpp"
#include "generate/copy_file.hpp"
#include "generate/init.hpp"

namespace tesvo {

namespace {

void ignoreSignal(int) {}

// A handler that does nothing, not SIG_IGN: a write to a closed pipe then
// fails with EPIPE and the message is dropped, instead of killing the process.
void installSigpipeHandler() {
  struct sigaction action = {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
    panic("failed to set noop SIGPIPE handler: OperationNotSupported");
  }
}

// Writes past the file-size limit then fail with EFBIG, which the copy
// handles like any other write error (the temporary file is removed, the
// status is 1), instead of killing the process mid-file. Should this fail, the
// limit still holds, less gracefully: nothing to stop for.
void ignoreFileSizeSignal() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

// The signals whose default action ends the process and that are sent to
// stop it: from the terminal, by kill, by a timer or a CPU-time limit.
constexpr int STOP_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                SIGALRM, SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU};

// Removes the temporary file of the copy in flight, then ends the process by
// the same signal, so that the caller sees it. Every stopping signal is
// blocked from the handler's first instruction (the action's mask), and the
// default action comes back only once the clean-up is done: a second signal
// can neither end the run before it nor start it again. Only async-signal-safe
// calls here.
void stopOnSignal(int signal) {
  removePublishedTempName();
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);  // pending while blocked
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, signal);
  ::sigprocmask(SIG_UNBLOCK, &raised, nullptr);  // delivered here: the process ends
  // Still here: the first process of a PID namespace, for which the kernel
  // drops a signal at its default action. End as the shell reports a signal.
  ::_exit(128 + signal);
}

// A signal ignored by whoever started the program stays ignored. Should an
// install fail, the signal keeps its default action: only the clean-up is lost.
void installStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = stopOnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : STOP_SIGNALS) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;
  for (int signal : STOP_SIGNALS) {
    struct sigaction previous = {};
    if (::sigaction(signal, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      ::sigaction(signal, &previous, nullptr);
    }
  }
}

// Dispatches on the command word: the exit status, or an error for the
// top-level error line.
Result<int> dispatch(Args args) {
  args.skip();  // the program name, whatever it holds
  std::optional<std::string_view> cmd_opt = args.next();
  if (!cmd_opt || *cmd_opt == "help") {
    printHelp();
    return 0;
  }
  std::string_view cmd = *cmd_opt;
  if (cmd != "init") {
    printMessage(BAD_COMMAND, {RED, cmd, RESET});
    printHelp();
    return 1;
  }
  return runInit(args);
}

}  // namespace

}  // namespace tesvo

int main(int argc, char** argv) {
  tesvo::installSigpipeHandler();
  tesvo::ignoreFileSizeSignal();
  tesvo::installStopHandlers();
  // The one way out, but for a stopping signal's handler and a panic.
  tesvo::Result<int> status = tesvo::dispatch(tesvo::Args(argc, argv));
  if (!status) {
    tesvo::printTopLevelError(status.error());
    return 1;
  }
  return *status;
}
