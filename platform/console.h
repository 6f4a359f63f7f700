// Console output: standard output only, every line ended by CR LF (the
// help and the version: the host's line end).
// Output is buffered and flushed before every wait and on every road out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "platform/text.h"

// Untested writes: a failure passes silently, as a plain console write
// does on DOS.
void ConsoleWrite(const char* text, size_t n);
void ConsoleWrite(const char* zeroTerminated);
void ConsoleWrite(const PString& text);
void ConsoleEndLine();
void ConsoleLine(const char* zeroTerminated);  // text, then CR LF
// A line that tells of something done (a purge made): buffered even once a
// break has arrived, so that it goes out with the rest; the next check
// acts on the break.
void ConsoleLineEvenAfterBreak(const char* zeroTerminated);
// From here on lines end with the host's own line end (platform/host.h)
// instead of CR LF: for the help and the version, which scripts read.
void ConsoleUseHostLineEnd();

// A whole line whose console write is tested at once (report lines and the
// configuration's messages): written, flushed, and a failure is a
// run-time stop.
void ConsoleLineChecked(const PString& text);
void ConsoleLineChecked(const char* zeroTerminated);

// Pushes buffered output to the host; 0, or the DOS error of the failure.
DosCode ConsoleFlush();
// True once a write to standard output has failed (a full disk, a pipe
// whose reader has gone): from then on every line is dropped unwritten.
bool ConsoleOutputLost();
// The host's own words for that failure ("No space left on device").
void ConsoleFailureText(char (&text)[128]);

// The end of the program's output is the exit path's alone: the console
// gives it the flush and the close of standard output
// (RegisterConsoleEnd, platform/runtime.h).
