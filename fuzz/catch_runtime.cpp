// The run-time layer and the console for running the program many times in
// one process (the fuzz targets and their replay test): the platform piece
// RUNTIME catch of aliasidx_platform, chosen instead of the host's
// run-time and console (platform/host/runtime.cpp, console.cpp). It defines
// every function of runtime.h and console.h. The shipped program is
// untouched.
//
// Every road out (Terminate, RuntimeStop) runs the exit-time procedures as
// the real layer does, then jumps back to CatchProgramEnd instead of ending
// the process. Standard output is kept in memory. Memory handed out by
// GetMem and not given back before the jump is released afterwards, as the
// end of a real process would.
#include "fuzz/catch_runtime.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/runtime.h"

namespace {

constexpr int kMaxExitProcs = 32;
// Enough for any run the fuzz inputs can make; the rest is dropped.
constexpr size_t kOutputCap = 4u << 20;

ExitProc exitProcs[kMaxExitProcs];
int exitProcCount = 0;
bool exiting = false;

std::jmp_buf* landing = nullptr;
int endCode = 0;
bool endByStop = false;
std::string output;
std::vector<void*> liveBlocks;

void RunExitProcs() {
  exiting = true;
  while (exitProcCount > 0) {
    ExitProc proc = exitProcs[--exitProcCount];
    proc();
  }
}

[[noreturn]] void Land(int code, bool stopped) {
  if (landing == nullptr) {
    std::fprintf(stderr, "program ended outside CatchProgramEnd (code %d)\n", code);
    std::abort();
  }
  endCode = code;
  endByStop = stopped;
  std::longjmp(*landing, 1);
}

void Append(const char* text, size_t n) {
  size_t room = kOutputCap - output.size();
  output.append(text, n < room ? n : room);
}

}  // namespace

ProgramEnd CatchProgramEnd(void (*body)(void*), void* argument) {
  exitProcCount = 0;
  exiting = false;
  output.clear();
  liveBlocks.clear();
  endCode = 0;
  endByStop = false;
  std::jmp_buf here;
  landing = &here;
  ProgramEnd end;
  if (setjmp(here) == 0) {
    body(argument);
    // Returning from the body is the driver's own end.
    RunExitProcs();
    end.ExitCode = 0;
    end.Returned = true;
  } else {
    end.ExitCode = endCode;
    end.RuntimeStopped = endByStop;
  }
  landing = nullptr;
  for (void* block : liveBlocks) std::free(block);
  liveBlocks.clear();
  end.Output = output;
  return end;
}

// ---- platform/runtime.h ----

void RegisterExitProc(ExitProc proc) {
  if (exitProcCount == kMaxExitProcs) RuntimeStop(203, SourceRuntime, __LINE__);
  exitProcs[exitProcCount++] = proc;
}

void Terminate(uint8_t exitCode) {
  RunExitProcs();
  Land(exitCode, false);
}

void RuntimeStop(DosCode code, uint16_t sourceFile, uint16_t line) {
  RunExitProcs();
  char text[64];
  int n = std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", static_cast<unsigned>(code),
                        static_cast<unsigned>(sourceFile), static_cast<unsigned>(line));
  if (n > 0) Append(text, static_cast<size_t>(n));
  Land(code & 0xFF, true);
}

void* GetMem(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) RuntimeStop(203, SourceRuntime, __LINE__);
  liveBlocks.push_back(block);
  return block;
}

void FreeMem(void* block) {
  for (size_t i = liveBlocks.size(); i > 0; --i) {
    if (liveBlocks[i - 1] == block) {
      liveBlocks.erase(liveBlocks.begin() + static_cast<long>(i - 1));
      break;
    }
  }
  std::free(block);
}

// No signal is ever sent to a fuzzed run; the fuzzer keeps its own handlers.
// The harness's own process keeps its standard handles.
void OpenStandardHandles() {}
void InstallBreakHandlers() {}
bool BreakPending() { return false; }
void CheckBreak() {}

// ---- platform/console.h ----

void ConsoleWrite(const char* text, size_t n) { Append(text, n); }
void ConsoleWrite(const char* zeroTerminated) { Append(zeroTerminated, std::strlen(zeroTerminated)); }
void ConsoleWrite(const PString& text) { Append(text.Chars, text.Length); }
void ConsoleEndLine() { Append("\r\n", 2); }

void ConsoleLine(const char* zeroTerminated) {
  ConsoleWrite(zeroTerminated);
  ConsoleEndLine();
}

void ConsoleLineChecked(const PString& text) {
  ConsoleWrite(text);
  ConsoleEndLine();
}

void ConsoleLineChecked(const char* zeroTerminated) { ConsoleLine(zeroTerminated); }

DosCode ConsoleFlush() { return 0; }
DosCode ConsoleClose() { return 0; }
