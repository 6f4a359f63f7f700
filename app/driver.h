// The program driver: command line, banner, configuration gate,
// explanation lines, then the alias run.
#pragma once

#include <cstdint>

// Exit codes a batch file or cron job can trust. 0: the index was built
// (the summary was printed), also for help and the version, and for a dry
// run that went through (no file changed). 1: the run refused and built
// nothing, no file damaged. 2 (kFatalExitCode of the record files): a
// fatal file error. 3: the index was built (or a dry run went through),
// but standard output could not be written (its lines, the purge lines
// among them, are lost). 255: a break. A run-time stop ends with its own
// code (never 3: that is no code a handle's operation gives).
constexpr uint8_t kExitBuilt = 0;
constexpr uint8_t kExitRefused = 1;
constexpr uint8_t kExitOutputLost = 3;

// Start-up initialisations in their fixed order, then the main sequence.
// Never returns.
[[noreturn]] void RunProgram(int argc, const char* const* argv);
