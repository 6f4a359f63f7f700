// A long run's progress for the operator who watches it: when standard
// error is a terminal and standard output is not (a run by hand into a
// log file), one line on standard error, rewritten in place (a carriage
// return, no line end) a few times a second at most, and blanked out
// before any other line there (a lock wait's notice, a reason) and on
// every road out. Nothing at all otherwise: standard error into a file or
// a pipe gets no byte of it, and a terminal that shows the run's own lines
// needs none.
#pragma once
#include <cstdint>

// Decides, from the two handles as they are, whether the run's progress
// is shown; the first line is due about half a second later, so a run
// that ends sooner shows none.
void BeginProgress();
// True when a line is shown and the next one is due (a quarter of a second
// after the last): the caller then makes it and shows it. One reading of
// the host's monotonic clock, none when nothing is shown; call it per
// batch of work, not per record.
bool ProgressDue();
// `text` (the program's own words and numbers, at most 100 characters)
// over the line shown, without a line end.
void ShowProgress(const char* text);
// The line shown blanked out, the cursor back at its start; nothing when
// none is shown.
void ClearProgress();
