// The program driver: command line, banner, configuration gate,
// explanation lines, then the alias run.
#pragma once

extern bool PurgeDuplicates;

void ParseCommandLine(int argc, const char* const* argv);
// Start-up initialisations in their fixed order, then the main sequence.
// Never returns.
[[noreturn]] void RunProgram(int argc, const char* const* argv);
