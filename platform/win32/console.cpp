// Console output on the standard output handle, buffered.
//
// The lines are bytes, CR LF included, written with WriteFile: no C
// run-time text mode stands between the program and the handle, so a
// file or pipe receives exactly what the POSIX build writes. On a console
// each line goes out when it ends, so an operator watching a node sees it
// at once; into a file or pipe output goes in large blocks, one WriteFile
// per full buffer. Whatever is buffered goes out before every wait (the
// tick delays call ConsoleFlush), after every tested line, and on every
// road out.
#include "platform/console.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/runtime.h"
#include "platform/win32/break.h"
#include "platform/win32/errors.h"

namespace {

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceConsole;
constexpr size_t kBufferSize = 64 * 1024;

char buffer[kBufferSize];
size_t used = 0;
int terminal = -1;  // unknown until the first write
bool closed = false;
bool atExitRegistered = false;

void FlushAtExit() { ConsoleFlush(); }

HANDLE Output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

// Writes all of data to standard output; 0 or the DOS error. A write
// blocked on a stalled pipe is cancelled by the break handler, comes back
// here, and the break is acted on; once the exit path has begun, a
// cancelled write drops what is left.
DosCode WriteAll(const char* data, size_t n) {
  while (n > 0) {
    CheckBreak();
    DWORD piece = n > 0x10000 ? 0x10000 : static_cast<DWORD>(n);
    DWORD done = 0;
    ConsoleWriteBegins();
    BOOL written = WriteFile(Output(), data, piece, &done, nullptr);
    DWORD error = written ? 0 : GetLastError();
    ConsoleWriteEnds();
    if (written) {
      if (done == 0) return DosWriteShort;
      data += done;
      n -= done;
      continue;
    }
    if (error == ERROR_OPERATION_ABORTED) {
      // Cancelled by the break handler: before the exit path CheckBreak
      // takes it; on the exit path what is left is dropped.
      if (!BreakPending()) continue;
      CheckBreak();
      return DosWriteShort;
    }
    return DosErrorFromWin32(error, WinCallWrite);
  }
  return DosOk;
}

// Buffers text, pushing out each buffer that fills; 0, or the DOS error of
// the first push that failed, which belongs to the write that caused it.
DosCode Append(const char* text, size_t n) {
  DosCode failure = DosOk;
  if (closed) return failure;
  if (!atExitRegistered) {
    atExitRegistered = true;
    std::atexit(FlushAtExit);
  }
  while (n > 0) {
    size_t room = kBufferSize - used;
    size_t part = n < room ? n : room;
    std::memcpy(buffer + used, text, part);
    used += part;
    text += part;
    n -= part;
    if (used == kBufferSize) {
      DosCode code = ConsoleFlush();
      if (failure == DosOk) failure = code;
    }
  }
  return failure;
}

bool OnTerminal() {
  if (terminal < 0) {
    DWORD mode = 0;
    terminal = GetConsoleMode(Output(), &mode) ? 1 : 0;
  }
  return terminal == 1;
}

void EndLine() {
  Append("\r\n", 2);
  if (OnTerminal()) ConsoleFlush();
}

}  // namespace

DosCode ConsoleFlush() {
  if (closed) return DosInvalidHandle;
  size_t n = used;
  // What could not be written is dropped: keeping it would only make the
  // next write fail the same way with more.
  used = 0;
  return n == 0 ? DosOk : WriteAll(buffer, n);
}

void ConsoleWrite(const char* text, size_t n) {
  CheckBreak();
  Append(text, n);
}

void ConsoleWrite(const char* zeroTerminated) { ConsoleWrite(zeroTerminated, std::strlen(zeroTerminated)); }

void ConsoleWrite(const PString& text) { ConsoleWrite(text.Chars, text.Length); }

void ConsoleEndLine() {
  CheckBreak();
  EndLine();
}

void ConsoleLine(const char* zeroTerminated) {
  CheckBreak();
  Append(zeroTerminated, std::strlen(zeroTerminated));
  EndLine();
}

void ConsoleLineChecked(const PString& text) {
  CheckBreak();
  // A buffer that fills on the way is pushed out by this line's write, so
  // its failure is this line's failure too.
  DosCode code = Append(text.Chars, text.Length);
  DosCode ending = Append("\r\n", 2);
  if (code == DosOk) code = ending;
  DosCode flush = ConsoleFlush();
  if (code == DosOk) code = flush;
  if (code != DosOk) RuntimeStop(code, kSourceId, __LINE__);
}

void ConsoleLineChecked(const char* zeroTerminated) {
  PString text;
  PAssign(text, zeroTerminated);
  ConsoleLineChecked(text);
}

DosCode ConsoleClose() {
  if (closed) return DosOk;
  DosCode code = ConsoleFlush();
  closed = true;
  if (!CloseHandle(Output()) && code == DosOk) code = DosErrorFromWin32(GetLastError(), WinCallWrite);
  return code;
}
