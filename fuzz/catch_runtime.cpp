// A host of the process and the console for running the program many
// times in one process (the fuzz targets and their replay test): the
// platform piece RUNTIME catch of aliasidx_platform, in place of the real
// host's process.cpp and console.cpp. The shipped exit path and console
// buffering run over it unchanged (platform/exit_path.cpp,
// console_buffer.cpp); only what a real host does at the end differs:
// the end of the process jumps back to CatchProgramEnd, standard output is
// kept in memory, and each run starts from a reset run-time (ResetRunTime,
// which also gives back the memory a road out left).
#include "fuzz/catch_runtime.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host.h"
#include "platform/runtime.h"

namespace {

// Enough for any run the fuzz inputs can make; the rest is dropped.
constexpr size_t kOutputCap = 4u << 20;

std::jmp_buf* landing = nullptr;
int endCode = 0;
std::string output;

// The run-time stop's line is the last a stopped run wrote.
bool RuntimeStopLine(std::string text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  size_t start = text.rfind("\r\n");
  start = start == std::string::npos ? 0 : start + 2;
  return text.compare(start, 14, "Runtime error ") == 0;
}

}  // namespace

ProgramEnd CatchProgramEnd(void (*body)(void*), void* argument) {
  ResetRunTime();
  output.clear();
  endCode = 0;
  std::jmp_buf here;
  landing = &here;
  ProgramEnd end;
  bool returned = false;
  if (setjmp(here) == 0) {
    body(argument);
    // Returning from the body is the driver's own end.
    returned = true;
    Terminate(0);
  }
  landing = nullptr;
  end.ExitCode = endCode;
  end.Returned = returned;
  end.RuntimeStopped = !returned && RuntimeStopLine(output);
  end.Output = output;
  ResetRunTime();
  return end;
}

// ---- The host's process and console (platform/host.h) ----

void host::EndProcess(uint8_t exitCode) {
  if (landing == nullptr) {
    std::fprintf(stderr, "program ended outside CatchProgramEnd (code %d)\n", exitCode);
    std::abort();
  }
  endCode = exitCode;
  std::longjmp(*landing, 1);
}

// The harness's own process keeps its standard handles; no signal is ever
// sent to a fuzzed run, and the fuzzer keeps its own handlers.
void host::OpenStandardHandles() {}
void host::InstallBreakHandlers() {}
bool host::BreakArrived() { return false; }

DosCode host::ConsoleWrite(const char* data, size_t n) {
  size_t room = kOutputCap - output.size();
  output.append(data, n < room ? n : room);
  return DosOk;
}

bool host::ConsoleIsTerminal() { return false; }
void host::ConsoleFailure(char (&text)[128]) { text[0] = '\0'; }
DosCode host::ConsoleClose() { return DosOk; }

// The reasons' lines on standard error are the operator's; a fuzzed run
// keeps them apart from its output, where no rule looks at them.
void host::ErrorWrite(const char*, size_t) {}
bool host::ErrorIsTerminal() { return false; }
// Never read: standard error is no terminal here, so no progress is shown.
int64_t host::MonotonicMillis() { return 0; }
const char host::kLineEnd[] = "\n";
