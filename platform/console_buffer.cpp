// Console output on standard output, buffered: the same on every host.
//
// On a terminal (a console) each line goes out when it ends, so an operator
// watching a node sees it at once; into a file or pipe output goes in large
// blocks, one host write per full buffer. Whatever is buffered goes out
// before every wait (the tick delays call ConsoleFlush), after every tested
// line, and on every road out (the exit path, and an at-exit flush as a
// last resort). The host writes, tells a terminal and closes
// (platform/host.h).
#include "platform/console.h"

#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/host.h"
#include "platform/runtime.h"

namespace {

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceConsole;
constexpr size_t kBufferSize = 64 * 1024;

char buffer[kBufferSize];
size_t used = 0;
int terminal = -1;  // unknown until the first line ends
bool closed = false;
bool atExitRegistered = false;
bool hostLineEnd = false;
// The first failure of a write to standard output (a full disk, a closed
// pipe). From then on nothing more is written: a later line that got
// through would only hide where the output broke off.
DosCode lost = DosOk;

void FlushAtExit() { ConsoleFlush(); }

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
  if (terminal < 0) terminal = host::ConsoleIsTerminal() ? 1 : 0;
  return terminal == 1;
}

void EndLine() {
  if (hostLineEnd) {
    Append(host::kLineEnd, std::strlen(host::kLineEnd));
  } else {
    Append("\r\n", 2);
  }
  if (OnTerminal()) ConsoleFlush();
}

}  // namespace

DosCode ConsoleFlush() {
  if (closed) return DosInvalidHandle;
  size_t n = used;
  // What could not be written is dropped: keeping it would only make the
  // next write fail the same way with more.
  used = 0;
  if (n == 0) return DosOk;
  if (lost != DosOk) return lost;
  DosCode code = host::ConsoleWrite(buffer, n);
  if (code != DosOk) lost = code;
  return code;
}

bool ConsoleOutputLost() { return lost != DosOk; }

void ConsoleFailureText(char (&text)[128]) { host::ConsoleFailure(text); }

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

void ConsoleLineEvenAfterBreak(const char* zeroTerminated) {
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

// The end of the program's output, for the exit path only: pushes what is
// buffered, then closes standard output. 0, or the DOS error of the
// failure. Later writes are dropped.
static DosCode ConsoleClose() {
  if (closed) return DosOk;
  DosCode code = ConsoleFlush();
  closed = true;
  DosCode closing = host::ConsoleClose();
  return code != DosOk ? code : closing;
}

void ConsoleUseHostLineEnd() { hostLineEnd = true; }

static void ResetConsole() {
  lost = DosOk;
  hostLineEnd = false;
  used = 0;
  terminal = -1;
  closed = false;
}

// The exit path's way to standard output, given while the program is
// loaded, before main: every road out, however early, finds it.
[[maybe_unused]] static const bool endRegistered =
    (RegisterConsoleEnd({ConsoleFlush, ConsoleWrite, ConsoleClose, ResetConsole}), true);
