// The run-time layer: exit-time procedures, the one exit path, the
// run-time stop, memory, and the user's break.
//
// Every road out runs the exit-time procedures (they close the record
// files, which also releases their region locks) and pushes out the
// buffered console output before the process ends.
#include "platform/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "platform/console.h"

namespace {

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceRuntime;
constexpr int kMaxExitProcs = 32;

ExitProc exitProcs[kMaxExitProcs];
int exitProcCount = 0;
bool exiting = false;
volatile sig_atomic_t breakFlag = 0;

// Each procedure is taken off the list before it runs, so it runs once even
// when it ends the program itself.
void RunExitProcs() {
  exiting = true;
  while (exitProcCount > 0) {
    ExitProc proc = exitProcs[--exitProcCount];
    proc();
  }
}

void OnBreak(int) { breakFlag = 1; }

}  // namespace

void RegisterExitProc(ExitProc proc) {
  // The program registers one; a full list is a fault of the program.
  if (exitProcCount == kMaxExitProcs) RuntimeStop(203, kSourceId, __LINE__);
  exitProcs[exitProcCount++] = proc;
}

void Terminate(uint8_t exitCode) {
  RunExitProcs();
  // A failed last flush or close changes no exit code.
  ConsoleClose();
  std::exit(exitCode);
}

void RuntimeStop(DosCode code, uint16_t sourceFile, uint16_t line) {
  RunExitProcs();
  ConsoleFlush();
  char text[64];
  int n = std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", static_cast<unsigned>(code),
                        static_cast<unsigned>(sourceFile), static_cast<unsigned>(line));
  if (n > 0) ConsoleWrite(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  ConsoleClose();
  std::exit(code & 0xFF);
}

void* GetMem(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) RuntimeStop(203, kSourceId, __LINE__);
  return block;
}

void FreeMem(void* block) { std::free(block); }

void OpenStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    if (open("/dev/null", O_RDWR) != fd) std::_Exit(kNoStandardHandlesExit);
  }
}

void InstallBreakHandlers() {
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

bool BreakPending() { return breakFlag != 0; }

void CheckBreak() {
  if (breakFlag != 0 && !exiting) Terminate(255);
}
