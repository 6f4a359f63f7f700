// The run-time layer on Windows: exit-time procedures, the one exit path,
// the run-time stop, memory, the standard handles and the user's break.
//
// Every road out runs the exit-time procedures (they close the record
// files, which also releases their region locks), pushes out the buffered
// console output, and ends the process with ExitProcess and the code.
#include "platform/runtime.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "platform/console.h"
#include "platform/win32/break.h"

// The C run-time of this tool chain could expand wildcards in the command
// line before main; a DOS program's arguments reach it as typed.
extern "C" {
int _dowildcard = 0;
}

namespace {

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceRuntime;
constexpr int kMaxExitProcs = 32;

ExitProc exitProcs[kMaxExitProcs];
int exitProcCount = 0;
bool exiting = false;
volatile LONG breakFlag = 0;
volatile LONG consoleWriting = 0;
HANDLE mainThread = nullptr;

// How long the break handler keeps cancelling the main thread's console
// writes: what a stalled pipe or console has not taken by then is dropped,
// so it can never keep the process (and the board's locks) alive.
constexpr DWORD kBreakDrainMillis = 500;
constexpr DWORD kCancelStepMillis = 20;
// A console that is being closed ends the process about 5 s after the
// handler was called; the exit path needs far less.
constexpr DWORD kCloseGraceMillis = 4000;

// Each procedure is taken off the list before it runs, so it runs once even
// when it ends the program itself.
void RunExitProcs() {
  exiting = true;
  while (exitProcCount > 0) {
    ExitProc proc = exitProcs[--exitProcCount];
    proc();
  }
}

// Runs on a thread of its own, which the system starts for the event.
// Ctrl+C and Ctrl+Break, and a console being closed, logged off or shut
// down, only set the flag (as SIGINT, SIGTERM, SIGHUP and SIGQUIT do on the
// POSIX host); the main thread acts on it. A console write blocked on a
// stalled pipe is cancelled so that it comes back and the break is seen;
// only a console write: a file transfer that the cancel should meet all
// the same is repeated (winfs.cpp).
BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  InterlockedExchange(&breakFlag, 1);
  for (DWORD waited = 0; waited < kBreakDrainMillis; waited += kCancelStepMillis) {
    if (mainThread != nullptr && InterlockedCompareExchange(&consoleWriting, 0, 0) != 0)
      CancelSynchronousIo(mainThread);
    Sleep(kCancelStepMillis);
  }
  // Returning from a close event ends the process at once: give the main
  // thread the time to take its own road out, which ends the process.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(kCloseGraceMillis);
  return TRUE;
}

// A standard handle that the program was started without.
bool Missing(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  SetLastError(NO_ERROR);
  return GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace

void ConsoleWriteBegins() { InterlockedExchange(&consoleWriting, 1); }
void ConsoleWriteEnds() { InterlockedExchange(&consoleWriting, 0); }

void RegisterExitProc(ExitProc proc) {
  // The program registers one; a full list is a fault of the program.
  if (exitProcCount == kMaxExitProcs) RuntimeStop(203, kSourceId, __LINE__);
  exitProcs[exitProcCount++] = proc;
}

void Terminate(uint8_t exitCode) {
  RunExitProcs();
  // A failed last flush or close changes no exit code.
  ConsoleClose();
  ExitProcess(exitCode);
}

void RuntimeStop(DosCode code, uint16_t sourceFile, uint16_t line) {
  RunExitProcs();
  ConsoleFlush();
  char text[64];
  int n = std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", static_cast<unsigned>(code),
                        static_cast<unsigned>(sourceFile), static_cast<unsigned>(line));
  if (n > 0) ConsoleWrite(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  ConsoleClose();
  ExitProcess(code & 0xFF);
}

void* GetMem(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) RuntimeStop(203, kSourceId, __LINE__);
  return block;
}

void FreeMem(void* block) { std::free(block); }

// On Windows a missing standard handle can never be handed to a file the
// program opens, but console output must still have somewhere to go: each
// missing one is opened on NUL.
void OpenStandardHandles() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (!Missing(GetStdHandle(which))) continue;
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE || !SetStdHandle(which, nul)) ExitProcess(kNoStandardHandlesExit);
  }
}

void InstallBreakHandlers() {
  HANDLE self = GetCurrentProcess();
  DuplicateHandle(self, GetCurrentThread(), self, &mainThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

bool BreakPending() { return InterlockedCompareExchange(&breakFlag, 0, 0) != 0; }

void CheckBreak() {
  if (BreakPending() && !exiting) Terminate(255);
}
