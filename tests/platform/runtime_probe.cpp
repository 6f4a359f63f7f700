// Ends itself by one road out of the run-time layer, chosen by the first
// argument, so that the tests can watch its whole output and exit code:
//
//   order          three exit-time procedures, then Terminate(3)
//   nested         the middle procedure ends the program itself (code 4)
//   stop CODE      one procedure, a buffered line, then RuntimeStop(CODE)
//   nomem          GetMem of more than the machine has
//   break MARKER   waits for a signal; the exit-time procedure makes MARKER
//   breakinexit    a break raised inside an exit-time procedure
//   noted HOW      a reason noted, then the end: HOW is an exit code, or
//                  break (a break raised)
//   full HOW       standard output on /dev/full: HOW is untested, tested
//                  or stop
//   pipe           standard output a pipe whose reader has gone
//   buffer         untested lines stay buffered until a flush
//   fsize PATH     a record write past the file size limit
//   tty            standard output a terminal: each line goes out at once
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/reasons.h"
#include "platform/runtime.h"

namespace {

const char* marker = nullptr;

void ExitA() { ConsoleLine("exit A"); }
void ExitB() { ConsoleLine("exit B"); }
void ExitC() { ConsoleLine("exit C"); }
void ExitEnding() {
  ConsoleLine("exit B");
  Terminate(4);
}
void ExitMarker() {
  int fd = open(marker, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}
void ExitRaising() {
  raise(SIGINT);
  ConsoleLine("exit A");
}

void Raw(const char* text) {
  ssize_t ignored = write(1, text, std::strlen(text));
  (void)ignored;
}

int OnFullDisk(const char* how) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0 || dup2(full, 1) < 0) return 90;
  close(full);
  if (std::strcmp(how, "untested") == 0) {
    ConsoleLine("lost");
    ConsoleFlush();
    Terminate(0);
  }
  if (std::strcmp(how, "tested") == 0) ConsoleLineChecked("lost");
  if (std::strcmp(how, "stop") == 0) RuntimeStop(2, 0x0401, 0x0010);
  return 91;
}

// Writes lines on a terminal and reads back what reached it before any
// flush; reports what the terminal saw on the real standard output.
int OnTerminal() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 92;
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  int saved = dup(1);
  dup2(slave, 1);
  ConsoleWrite("partial ");
  ConsoleLine("one");
  char seen[256];
  ssize_t n = 0;
  struct pollfd p = {master, POLLIN, 0};
  if (poll(&p, 1, 2000) > 0) n = read(master, seen, sizeof seen);
  dup2(saved, 1);
  if (n > 0) {
    ssize_t ignored = write(1, seen, static_cast<size_t>(n));
    (void)ignored;
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  InstallBreakHandlers();
  const char* mode = argv[1];
  if (std::strcmp(mode, "order") == 0) {
    RegisterExitProc(ExitA);
    RegisterExitProc(ExitB);
    RegisterExitProc(ExitC);
    ConsoleLine("main");
    Terminate(3);
  }
  if (std::strcmp(mode, "nested") == 0) {
    RegisterExitProc(ExitA);
    RegisterExitProc(ExitEnding);
    RegisterExitProc(ExitC);
    Terminate(3);
  }
  if (std::strcmp(mode, "stop") == 0 && argc > 2) {
    RegisterExitProc(ExitA);
    ConsoleLine("before");
    RuntimeStop(static_cast<uint16_t>(std::atoi(argv[2])), 0x0401, 0x003A);
  }
  if (std::strcmp(mode, "nomem") == 0) {
    RegisterExitProc(ExitA);
    void* block = GetMem(SIZE_MAX / 2);
    FreeMem(block);
    return 98;
  }
  if (std::strcmp(mode, "break") == 0 && argc > 2) {
    marker = argv[2];
    RegisterExitProc(ExitMarker);
    ConsoleLineChecked("ready");
    for (int i = 0; i < 10000 && !BreakPending(); ++i) usleep(1000);
    ConsoleLine("after the break");
    Terminate(0);
  }
  if (std::strcmp(mode, "breakinexit") == 0) {
    RegisterExitProc(ExitRaising);
    Terminate(7);
  }
  if (std::strcmp(mode, "noted") == 0 && argc > 2) {
    // As a refused lock notes its reason and the run goes on.
    NoteReason("a reason noted on the way");
    if (std::strcmp(argv[2], "break") == 0) raise(SIGINT);
    ConsoleLine("after the note");
    Terminate(static_cast<uint8_t>(std::atoi(argv[2])));
  }
  if (std::strcmp(mode, "full") == 0 && argc > 2) return OnFullDisk(argv[2]);
  if (std::strcmp(mode, "pipe") == 0) {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) return 93;
    close(ends[0]);
    close(ends[1]);
    ConsoleLineChecked("lost");
    return 94;
  }
  if (std::strcmp(mode, "buffer") == 0) {
    char block[201];
    std::memset(block, 'x', 200);
    block[200] = '\0';
    ConsoleWrite(block);
    ConsoleLine("one");
    Raw("raw\r\n");
    ConsoleLineChecked("two");
    Raw("raw2\r\n");
    ConsoleWrite("three");
    ConsoleFlush();
    Raw("raw3\r\n");
    char line[32];
    for (int i = 0; i < 20000; ++i) {
      std::snprintf(line, sizeof line, "line %d", i);
      ConsoleLine(line);
    }
    Terminate(0);
  }
  if (std::strcmp(mode, "tty") == 0) return OnTerminal();
  if (std::strcmp(mode, "fsize") == 0 && argc > 2) {
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    DosFile f;
    AssignFile(f, argv[2]);
    if (DosRewrite(f, 1) != DosOk) return 95;
    uint8_t data[200] = {};
    uint16_t code = DosBlockWrite(f, data, 200);
    PString line;
    PAssign(line, "write ");
    PAppendNumber(line, code);
    PAppend(line, " position ");
    PAppendNumber(line, f.Position);
    ConsoleLineChecked(line);
    Terminate(0);
  }
  return 99;
}
