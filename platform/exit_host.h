// What the shared exit path (platform/exit_path.cpp) asks of the host it
// runs on, and what the host's break handling asks of it. One piece per
// host (platform/host/runtime.cpp, platform/win32/runtime.cpp).
#pragma once
#include <cstdint>

// Ends the process with the code, the exit path's work done.
[[noreturn]] void HostExit(uint8_t exitCode);
// True once the exit path has begun: a break is then no longer acted on.
bool ExitPathBegun();
