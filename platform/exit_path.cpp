// The run-time layer's exit path, the same on every host: exit-time
// procedures, Terminate, the run-time stop and memory. Every road out runs
// the exit-time procedures (they close the record files, which also
// releases their region locks) and pushes out the buffered console output
// before the host ends the process (platform/exit_host.h).
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/exit_host.h"
#include "platform/runtime.h"

namespace {

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceRuntime;
constexpr int kMaxExitProcs = 32;

ExitProc exitProcs[kMaxExitProcs];
int exitProcCount = 0;
bool exiting = false;

// Each procedure is taken off the list before it runs, so it runs once even
// when it ends the program itself.
void RunExitProcs() {
  exiting = true;
  while (exitProcCount > 0) {
    ExitProc proc = exitProcs[--exitProcCount];
    proc();
  }
}

}  // namespace

bool ExitPathBegun() { return exiting; }

void RegisterExitProc(ExitProc proc) {
  // The program registers one; a full list is a fault of the program.
  if (exitProcCount == kMaxExitProcs) RuntimeStop(203, kSourceId, __LINE__);
  exitProcs[exitProcCount++] = proc;
}

void Terminate(uint8_t exitCode) {
  RunExitProcs();
  // A failed last flush or close changes no exit code.
  ConsoleClose();
  HostExit(exitCode);
}

void RuntimeStop(DosCode code, uint16_t sourceFile, uint16_t line) {
  RunExitProcs();
  ConsoleFlush();
  char text[64];
  int n = std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", static_cast<unsigned>(code),
                        static_cast<unsigned>(sourceFile), static_cast<unsigned>(line));
  if (n > 0) ConsoleWrite(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  ConsoleClose();
  HostExit(static_cast<uint8_t>(code & 0xFF));
}

void* GetMem(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) RuntimeStop(203, kSourceId, __LINE__);
  return block;
}

void FreeMem(void* block) { std::free(block); }
