// The run-time layer's exit path, the same on every host: exit-time
// procedures, Terminate, the run-time stop, memory and the user's break.
// Every road out runs the exit-time procedures (they close the record
// files, which also releases their region locks) and pushes out the
// buffered console output before the host ends the process
// (host::EndProcess).
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/host.h"
#include "platform/progress.h"
#include "platform/reasons.h"
#include "platform/runtime.h"

namespace {

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceRuntime;
constexpr int kMaxExitProcs = 32;

ExitProc exitProcs[kMaxExitProcs];
int exitProcCount = 0;
bool exiting = false;
// Standard output, as the console registered it (RegisterConsoleEnd).
ConsoleEnd console;

// Each procedure is taken off the list before it runs, so it runs once even
// when it ends the program itself.
void RunExitProcs() {
  exiting = true;
  while (exitProcCount > 0) {
    ExitProc proc = exitProcs[--exitProcCount];
    proc();
  }
}

// The blocks GetMem handed out and FreeMem has not taken back, in a list
// through a header before each: a host that runs the program again in the
// same process (ResetRunTime) gives back what a road out left, as the end
// of a real process would.
struct Block {
  Block* Previous;
  Block* Next;
};
constexpr size_t kBlockHeader = (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                alignof(std::max_align_t);
Block* liveBlocks = nullptr;

// A run-time stop's reason: the file's, when a layer noted one on the
// way, else what the code means.
void WriteRuntimeReason(DosCode code) {
  const char* meaning = "the call failed";
  switch (code) {
    case 2: meaning = "file not found"; break;
    case 3: meaning = "path not found"; break;
    case 4: meaning = "too many open files"; break;
    case 5: meaning = "access denied"; break;
    case 6: meaning = "invalid file handle"; break;
    case 100: meaning = "a read came short"; break;
    case 101: meaning = "a write came short (a full disk, a quota or a file size limit)"; break;
    case 103: meaning = "file not open"; break;
    case 203: meaning = "not enough memory"; break;
    default: break;
  }
  char text[120];
  std::snprintf(text, sizeof text, "run-time error %03u: %s", static_cast<unsigned>(code), meaning);
  NoteReasonUnlessNoted(text);
  WriteReason();
}

}  // namespace

void RegisterConsoleEnd(const ConsoleEnd& end) { console = end; }

void RegisterExitProc(ExitProc proc) {
  // The program registers one; a full list is a fault of the program.
  if (exitProcCount == kMaxExitProcs) RuntimeStop(203, kSourceId, __LINE__);
  exitProcs[exitProcCount++] = proc;
}

void Terminate(uint8_t exitCode) {
  // The operator's progress line goes first, whatever the road.
  ClearProgress();
  RunExitProcs();
  // A failed last flush or close changes no exit code.
  console.CloseOutput();
  // The reason follows the board's lines; a built index and a break have
  // none to give.
  if (exitCode != 0 && exitCode != 255) WriteReason();
  host::EndProcess(exitCode);
}

void RuntimeStop(DosCode code, uint16_t sourceFile, uint16_t line) {
  ClearProgress();
  RunExitProcs();
  console.FlushOutput();
  char text[64];
  int n = std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", static_cast<unsigned>(code),
                        static_cast<unsigned>(sourceFile), static_cast<unsigned>(line));
  if (n > 0)
    console.WriteOutput(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  console.CloseOutput();
  WriteRuntimeReason(code);
  host::EndProcess(static_cast<uint8_t>(code & 0xFF));
}

void* GetMem(size_t bytes) {
  void* raw = std::malloc(kBlockHeader + (bytes == 0 ? 1 : bytes));
  if (raw == nullptr) RuntimeStop(203, kSourceId, __LINE__);
  Block* block = static_cast<Block*>(raw);
  block->Previous = nullptr;
  block->Next = liveBlocks;
  if (liveBlocks != nullptr) liveBlocks->Previous = block;
  liveBlocks = block;
  return static_cast<char*>(raw) + kBlockHeader;
}

void FreeMem(void* memory) {
  if (memory == nullptr) return;
  Block* block = reinterpret_cast<Block*>(static_cast<char*>(memory) - kBlockHeader);
  if (block->Previous != nullptr) block->Previous->Next = block->Next;
  if (block->Next != nullptr) block->Next->Previous = block->Previous;
  if (liveBlocks == block) liveBlocks = block->Next;
  std::free(block);
}

void OpenStandardHandles() { host::OpenStandardHandles(); }
void InstallBreakHandlers() { host::InstallBreakHandlers(); }
bool BreakPending() { return host::BreakArrived(); }

void CheckBreak() {
  if (host::BreakArrived() && !exiting) Terminate(255);
}

void ResetRunTime() {
  ForgetReason();
  exitProcCount = 0;
  exiting = false;
  while (liveBlocks != nullptr) FreeMem(reinterpret_cast<char*>(liveBlocks) + kBlockHeader);
  console.ResetOutput();
}
