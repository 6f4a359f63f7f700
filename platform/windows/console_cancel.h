// Between the Windows console and the break handler: the handler cancels
// a console write that the main thread is blocked in, and nothing else
// (platform/windows/process.cpp).
#pragma once

// Marks the main thread's console write as begun or ended.
void ConsoleWriteBegins();
void ConsoleWriteEnds();
