// The run-time layer: exit-time procedures, the one exit path, the
// run-time stop, memory, and the user's break. Every road out of the
// program goes through Terminate or RuntimeStop.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

using ExitProc = void (*)();

// Registers a procedure to run at program end; the most recently
// registered runs first. Procedures run once, on every road out.
void RegisterExitProc(ExitProc proc);

// Ends the program with the exit code: exit-time procedures, then the
// flush and close of standard output. Never returns.
[[noreturn]] void Terminate(uint8_t exitCode);

// Every report that ends the program goes this one way: the line, written
// and tested at once (a failed write is a run-time stop), then Terminate
// with the report's exit code.
[[noreturn]] void FatalReport(const PString& line, uint8_t exitCode);
[[noreturn]] void FatalReport(const char* line, uint8_t exitCode);

// The run-time stop: exit-time procedures, flush of standard output, then
// "Runtime error NNN at SSSS:OOOO." where SSSS is the source file's number
// (SourceId) and OOOO the line, both in hexadecimal. Exit code = code.
[[noreturn]] void RuntimeStop(DosCode code, uint16_t sourceFile, uint16_t line);

// The automatic error test after the operations that are followed by it.
#define RUNTIME_CHECK(code)                                                   \
  do {                                                                        \
    DosCode runtimeCheckCode_ = (code);                                       \
    if (runtimeCheckCode_ != DosOk) RuntimeStop(runtimeCheckCode_, kSourceId, __LINE__); \
  } while (0)

// Source file numbers shown in the run-time stop line (SSSS). Each source
// file that can stop declares
// `[[maybe_unused]] static constexpr uint16_t kSourceId = ...;`, used or not
// (a file whose stops all went away keeps its number, without a warning).
enum SourceId : uint16_t {
  SourceRuntime = 0x0001,
  SourceConsole = 0x0002,
  SourceConfig = 0x0401,
  SourceSharedAccess = 0x0202,
  SourceRecordFile = 0x0201,
  SourceTree = 0x0301,
  SourceAliasRun = 0x0103,
  SourceOldIndex = 0x0104,
  SourceUserScan = 0x0105,
  SourceNewIndex = 0x0106,
};

// Memory for one operation; run-time error 203 when it cannot be had.
void* GetMem(size_t bytes);
void FreeMem(void* block);

// Run before anything opens a file: a program started with standard
// input, output or error closed would otherwise be handed that descriptor
// for CONFIG.SL2 or USER.SL2, and console output would overwrite the
// board's files. Each closed one is opened on /dev/null; when even that is
// impossible the program ends at once with kNoStandardHandlesExit.
void OpenStandardHandles();
constexpr uint8_t kNoStandardHandlesExit = 2;

// Ctrl-C, Ctrl-Break (SIGINT, SIGQUIT), SIGTERM and SIGHUP only set a flag;
// CheckBreak acts on it (ends the program with exit code 255, printing
// nothing) at the points where DOS would: before a console write and at a
// clock reading of a wait. Once the exit path has begun it is ignored.
void InstallBreakHandlers();
bool BreakPending();
void CheckBreak();

// For a host that runs the program again in the same process (the fuzz
// harness, whose end of the process jumps back to it): forgets the
// exit-time procedures, the begun exit path and the console's state of
// the run before, and gives back the memory that run still held.
void ResetRunTime();

// The console's part in every road out, which the console
// (console_buffer.cpp) registers before the program starts: the console
// itself ends the program through the exit path (a break before a write,
// a tested line that failed), so the exit path reaches the console only
// through what it was given here. FlushOutput pushes out what is
// buffered (ConsoleFlush), WriteOutput buffers the run-time stop's line
// (ConsoleWrite), CloseOutput pushes out and closes standard output (later
// writes are dropped), ResetOutput forgets a run's console for the next
// run in the same process. FlushOutput and CloseOutput answer 0 or the
// DOS error of the failure.
struct ConsoleEnd {
  DosCode (*FlushOutput)() = nullptr;
  void (*WriteOutput)(const char* text, size_t n) = nullptr;
  DosCode (*CloseOutput)() = nullptr;
  void (*ResetOutput)() = nullptr;
};
void RegisterConsoleEnd(const ConsoleEnd& end);
