// The POSIX host's process (platform/host.h): its end, its standard
// handles and the user's break.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "platform/host.h"
#include "platform/runtime.h"

namespace {

volatile sig_atomic_t breakFlag = 0;

void OnBreak(int) { breakFlag = 1; }

}  // namespace

void host::EndProcess(uint8_t exitCode) { std::exit(exitCode); }

// A program started with standard input, output or error closed would
// otherwise be handed that descriptor for CONFIG.SL2 or USER.SL2, and
// console output would overwrite the board's files.
void host::OpenStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    if (open("/dev/null", O_RDWR) != fd) std::_Exit(kNoStandardHandlesExit);
  }
}

void host::InstallBreakHandlers() {
  struct sigaction on {};
  on.sa_handler = OnBreak;
  sigemptyset(&on.sa_mask);
  // No SA_RESTART: a console write blocked on a stalled pipe or terminal
  // must come back (EINTR) so that the break is acted on. File transfers,
  // opens and commits repeat on EINTR; a sleep simply ends early.
  on.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &on, nullptr);
  // A closed pipe or a file size limit is a failed write, not a silent death.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ignore.sa_flags = 0;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool host::BreakArrived() { return breakFlag != 0; }
