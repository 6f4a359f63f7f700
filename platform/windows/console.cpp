// The Windows host's console (platform/host.h): the
// lines are bytes, CR LF included, written with WriteFile to the standard
// output handle. No C run-time text mode stands between the program and
// the handle, so a file or pipe receives exactly what the POSIX build
// writes. The buffering is the same on every host
// (platform/console_buffer.cpp).
#include <windows.h>

#include "platform/host.h"

#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/windows/console_cancel.h"
#include "platform/windows/errors.h"

namespace {

HANDLE Output() { return GetStdHandle(STD_OUTPUT_HANDLE); }
DWORD lastFailure = 0;  // the system's error of the last write that failed

// Writes all of data to standard output; 0 or the DOS error. A write
// blocked on a stalled pipe when a break comes is given the drain time,
// then cancelled by the break handler: it comes back here, what is left is
// dropped, and the break is acted on by the caller's next check. What was
// being written is never dropped for the break alone: it may be the line
// of a purge already made.
DosCode WriteAll(const char* data, size_t n) {
  while (n > 0) {
    DWORD piece = n > 0x10000 ? 0x10000 : static_cast<DWORD>(n);
    DWORD done = 0;
    ConsoleWriteBegins();
    BOOL written = WriteFile(Output(), data, piece, &done, nullptr);
    DWORD error = written ? 0 : GetLastError();
    ConsoleWriteEnds();
    if (written) {
      if (done == 0) {
        lastFailure = ERROR_DISK_FULL;
        return DosWriteShort;
      }
      data += done;
      n -= done;
      continue;
    }
    if (error == ERROR_OPERATION_ABORTED) {
      // Cancelled by the break handler: what is left is dropped.
      if (!BreakPending()) continue;
      lastFailure = error;
      return DosWriteShort;
    }
    lastFailure = error;
    return DosErrorFromWin32(error, WindowsCallWrite);
  }
  return DosOk;
}

}  // namespace

DosCode host::ConsoleWrite(const char* data, size_t n) { return WriteAll(data, n); }

void host::ConsoleFailure(char (&text)[128]) {
  text[0] = '\0';
  if (lastFailure == 0) return;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, lastFailure, 0, text,
                           sizeof text, nullptr);
  // The system's text ends with a full stop and a line end.
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.' || text[n - 1] == ' ')) text[--n] = '\0';
}

bool host::ConsoleIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(Output(), &mode) != 0;
}

DosCode host::ConsoleClose() {
  if (!CloseHandle(Output())) return DosErrorFromWin32(GetLastError(), WindowsCallWrite);
  return DosOk;
}

void host::ErrorWrite(const char* data, size_t n) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  while (n > 0) {
    DWORD piece = n > 0x10000 ? 0x10000 : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!WriteFile(error, data, piece, &done, nullptr) || done == 0) return;
    data += done;
    n -= done;
  }
}

bool host::ErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// The system's tick count since boot, in milliseconds, steps of some
// 15 ms: fine for the pace of a line an operator reads.
int64_t host::MonotonicMillis() { return static_cast<int64_t>(GetTickCount64()); }

const char host::kLineEnd[] = "\r\n";
