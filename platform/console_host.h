// What the console's buffering (platform/console_buffer.cpp) asks of the
// host it runs on; one piece per host (platform/host/console.cpp,
// platform/win32/console.cpp).
#pragma once
#include <cstddef>

#include "platform/dos.h"

// Writes all of data to standard output: 0, or the DOS error of the
// failure. A write blocked on a stalled pipe or terminal comes back when a
// break arrives, and the break is acted on (CheckBreak); once the exit path
// has begun, what the reader does not take soon is dropped.
DosCode ConsoleHostWrite(const char* data, size_t n);
// True when standard output is a terminal (a console), written line by line.
bool ConsoleHostIsTerminal();
// Closes standard output at the end of the program: 0, or the DOS error.
DosCode ConsoleHostClose();
