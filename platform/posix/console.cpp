// The POSIX host's console (platform/host.h): write(2)
// to descriptor 1, a terminal by isatty, the close at the end. The
// buffering is the same on every host (platform/console_buffer.cpp).
#include "platform/host.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos.h"
#include "platform/posix/errors.h"
#include "platform/runtime.h"

namespace {

constexpr int kStdout = 1;
// How long output may stall once the program is ending on a break: what
// the reader has not taken by then is dropped, so a stalled pipe or
// terminal can never keep the process (and, before the exit-time
// procedures ran, the board's locks) alive.
constexpr int64_t kBreakDrainMillis = 500;
int64_t breakDrainDeadline = -1;
int lastFailure = 0;  // errno of the last write that failed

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
// stalled pipe or terminal comes back here; once a break has arrived the
// rest goes out only as fast as the output takes it, until the deadline,
// and the break is acted on by the caller's next check. What was being
// written is never dropped for the break itself: it may be the line of a
// purge already made.
DosCode WriteAll(const char* data, size_t n) {
  while (n > 0) {
    bool ending = BreakPending();
    size_t piece = n;
    if (ending) {
      if (!WritableBeforeDeadline()) {
        lastFailure = ETIMEDOUT;
        return DosWriteShort;
      }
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
    lastFailure = done < 0 ? errno : ENOSPC;
    return DosErrorFromErrno(lastFailure, PosixCallWrite);
  }
  return DosOk;
}

}  // namespace

DosCode host::ConsoleWrite(const char* data, size_t n) { return WriteAll(data, n); }

bool host::ConsoleIsTerminal() { return isatty(kStdout) != 0; }

void host::ConsoleFailure(char (&text)[128]) {
  text[0] = '\0';
  if (lastFailure != 0) std::snprintf(text, sizeof text, "%s", std::strerror(lastFailure));
}

DosCode host::ConsoleClose() {
  if (close(kStdout) != 0 && errno != EINTR) return DosErrorFromErrno(errno, PosixCallWrite);
  return DosOk;
}

void host::ErrorWrite(const char* data, size_t n) {
  while (n > 0) {
    ssize_t done = write(2, data, n);
    if (done > 0) {
      data += done;
      n -= static_cast<size_t>(done);
    } else if (!(done < 0 && errno == EINTR)) {
      return;
    }
  }
}

bool host::ErrorIsTerminal() { return isatty(2) != 0; }

int64_t host::MonotonicMillis() { return NowMillis(); }

const char host::kLineEnd[] = "\n";
