// The program driver: command line, banner, configuration gate,
// explanation lines, then the alias run.
#pragma once

#include <cstdint>

// Exit codes a batch file or cron job can trust. 0: the index was built
// (the summary was printed), also for help and the version. 1: the run
// refused and built nothing, no file damaged. 2 (kFatalExitCode of the
// record files): a fatal file error. 255: a break. A run-time stop ends
// with its own code.
constexpr uint8_t kExitBuilt = 0;
constexpr uint8_t kExitRefused = 1;

// Start-up initialisations in their fixed order, then the main sequence.
// Never returns.
[[noreturn]] void RunProgram(int argc, const char* const* argv);
