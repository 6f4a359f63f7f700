// The Windows host's process (platform/host.h): its end (ExitProcess with
// the code), its standard handles and the user's break.
#include <windows.h>

#include <initializer_list>

#include "platform/host.h"
#include "platform/runtime.h"
#include "platform/windows/console_cancel.h"

// The C run-time of this tool chain could expand wildcards in the command
// line before main; a DOS program's arguments reach it as typed.
extern "C" {
int _dowildcard = 0;
}

namespace {

volatile LONG breakFlag = 0;
volatile LONG consoleWriting = 0;
HANDLE mainThread = nullptr;

// How long a console write blocked when the break came may go on (it may
// carry the line of a purge already made), and then how long the break
// handler keeps cancelling the main thread's console writes: what a
// stalled pipe or console has not taken by then is dropped, so it can
// never keep the process (and the board's locks) alive.
constexpr DWORD kBreakDrainMillis = 500;
constexpr DWORD kCancelStepMillis = 20;
// A console that is being closed ends the process about 5 s after the
// handler was called; the exit path needs far less.
constexpr DWORD kCloseGraceMillis = 4000;


// Runs on a thread of its own, which the system starts for the event.
// Ctrl+C and Ctrl+Break, and a console being closed, logged off or shut
// down, only set the flag (as SIGINT, SIGTERM, SIGHUP and SIGQUIT do on the
// POSIX host); the main thread acts on it. A console write blocked on a
// stalled pipe is cancelled so that it comes back and the break is seen;
// only a console write: a file transfer that the cancel should meet all
// the same is repeated (files.cpp).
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
  Sleep(kBreakDrainMillis);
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

// A standard handle that the program was started without, or one that
// leads nowhere: an output handle is also asked with a write of nothing (a
// closed descriptor handed over by a compatibility layer passes for a
// disk file, and only a write answers that the handle is invalid). A pipe
// is never so asked: its reader could take a write of nothing for its end.
bool Missing(HANDLE h, bool output) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE) return true;
  if (!output || type == FILE_TYPE_PIPE) return false;
  DWORD done = 0;
  return !WriteFile(h, "", 0, &done, nullptr) && GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace

void ConsoleWriteBegins() { InterlockedExchange(&consoleWriting, 1); }
void ConsoleWriteEnds() { InterlockedExchange(&consoleWriting, 0); }

void host::EndProcess(uint8_t exitCode) { ExitProcess(exitCode); }

// On Windows a missing standard handle can never be handed to a file the
// program opens, but console output must still have somewhere to go: each
// missing one is opened on NUL.
void host::OpenStandardHandles() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (!Missing(GetStdHandle(which), which != STD_INPUT_HANDLE)) continue;
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE || !SetStdHandle(which, nul)) ExitProcess(kNoStandardHandlesExit);
  }
}

// A program started in a process group of its own (CREATE_NEW_PROCESS_GROUP,
// `start /b` in a batch file) inherits Ctrl+C switched off, and a break
// would never reach it: it is switched on again for this process.
void host::InstallBreakHandlers() {
  SetConsoleCtrlHandler(nullptr, FALSE);
  HANDLE self = GetCurrentProcess();
  DuplicateHandle(self, GetCurrentThread(), self, &mainThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

bool host::BreakArrived() { return InterlockedCompareExchange(&breakFlag, 0, 0) != 0; }
