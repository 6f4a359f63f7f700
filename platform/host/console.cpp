// Console output on standard output, buffered.
//
// On a terminal each line goes out when it ends, so an operator watching a
// node sees it at once; into a file or pipe output goes in large blocks,
// one write(2) per full buffer. Whatever is buffered goes out before every
// wait (the tick delays call ConsoleFlush), after every tested line, and on
// every road out (the exit path, and an at-exit flush as a last resort).
#include "platform/console.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/host/errors.h"
#include "platform/runtime.h"

namespace {

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceConsole;
constexpr int kStdout = 1;
constexpr size_t kBufferSize = 64 * 1024;

char buffer[kBufferSize];
size_t used = 0;
int terminal = -1;  // unknown until the first write
bool closed = false;
bool atExitRegistered = false;

void FlushAtExit() { ConsoleFlush(); }

// How long output may stall once the program is ending on a break: what
// the reader has not taken by then is dropped, so a stalled pipe or
// terminal can never keep the process (and, before the exit-time
// procedures ran, the board's locks) alive.
constexpr int64_t kBreakDrainMillis = 500;
int64_t breakDrainDeadline = -1;

int64_t NowMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// On the exit path after a break: true when standard output takes a piece
// of up to PIPE_BUF bytes before the deadline, so the write cannot block.
bool WritableBeforeDeadline() {
  if (breakDrainDeadline < 0) breakDrainDeadline = NowMillis() + kBreakDrainMillis;
  for (;;) {
    int64_t left = breakDrainDeadline - NowMillis();
    if (left <= 0) return false;
    struct pollfd p = {kStdout, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return (p.revents & POLLOUT) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Writes all of data to standard output; 0 or the DOS error. The break
// handlers do not restart an interrupted write, so a write blocked on a
// stalled pipe or terminal comes back here and the break is acted on (the
// same check catches a break between two pieces of a partial write).
DosCode WriteAll(const char* data, size_t n) {
  while (n > 0) {
    CheckBreak();
    // Past CheckBreak a pending break means the exit path has begun.
    bool ending = BreakPending();
    size_t piece = n;
    if (ending) {
      if (!WritableBeforeDeadline()) return DosWriteShort;
      if (piece > PIPE_BUF) piece = PIPE_BUF;
    }
    ssize_t done = write(kStdout, data, piece);
    if (done > 0) {
      data += done;
      n -= static_cast<size_t>(done);
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno == EAGAIN) {
      // Standard output left non-blocking by whoever started us. The wait
      // ends on a signal too, and the loop looks at the break flag.
      if (!ending) {
        struct pollfd p = {kStdout, POLLOUT, 0};
        poll(&p, 1, -1);
      }
      continue;
    }
    return DosErrorFromErrno(done < 0 ? errno : ENOSPC, HostCallWrite);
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
  if (terminal < 0) terminal = isatty(kStdout) ? 1 : 0;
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
  if (close(kStdout) != 0 && errno != EINTR && code == DosOk) code = DosErrorFromErrno(errno, HostCallWrite);
  return code;
}
