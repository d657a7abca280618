#include <signal.h>
#include <unistd.h>

#include "args.hpp"
#include "console.hpp"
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

// Dispatches on the command word. Returns normally for status 0, with an
// error for the top-level error line; rejected words end the process here.
Status dispatch(Args args) {
  args.skip();  // the program name, whatever it holds
  std::optional<std::string_view> cmd_opt = args.next();
  if (!cmd_opt || *cmd_opt == "help") {
    printHelp();
    return {};
  }
  std::string_view cmd = *cmd_opt;
  if (cmd != "init") {
    printMessage(BAD_COMMAND, {RED, cmd, RESET});
    printHelp();
    ::_exit(1);
  }
  return runInit(args);
}

}  // namespace

}  // namespace tesvo

int main(int argc, char** argv) {
  tesvo::installSigpipeHandler();
  tesvo::Status outcome = tesvo::dispatch(tesvo::Args(argc, argv));
  if (!outcome) {
    tesvo::printTopLevelError(outcome.error());
    return 1;
  }
  return 0;
}
