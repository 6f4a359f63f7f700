// The one road of every report that ends the program (READ and WRITE
// errors, a damaged tree, a refused layout or configuration, the sharing
// stops): the line, written and tested at once like every report line, then
// the exit path with the report's code. Built on the console and run-time
// interfaces alone, so it is the same whichever run-time a program has.
#include "platform/console.h"
#include "platform/runtime.h"

void FatalReport(const PString& line, uint8_t exitCode) {
  ConsoleLineChecked(line);
  Terminate(exitCode);
}

void FatalReport(const char* line, uint8_t exitCode) {
  PString text;
  PAssign(text, line);
  FatalReport(text, exitCode);
}
