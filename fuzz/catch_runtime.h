// Running the program's code in-process until one of its roads out; see
// catch_runtime.cpp, a host of the process and the console.
#pragma once
#include <string>

struct ProgramEnd {
  int ExitCode = 0;             // as given to Terminate or RuntimeStop
  bool RuntimeStopped = false;  // ended by the run-time stop
  bool Returned = false;        // the body returned without ending the program
  std::string Output;           // all standard output, lines ended by CR LF
};

// Runs body(argument) until it returns or the program ends; the exit-time
// procedures have run either way.
ProgramEnd CatchProgramEnd(void (*body)(void*), void* argument);
