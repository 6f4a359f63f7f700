// The alias collection run: rebuilds ALIAS.SL2 from every alias in
// USER.SL2 under the locks of both files.
#pragma once

// What the command line asks of a run.
struct RunRequest {
  bool Purge = false;   // -P: rejected aliases are cleared in USER.SL2
  bool Quiet = false;   // --quiet: of the alias lines, only the rejected ones (and their purge lines)
  bool DryRun = false;  // --dry-run: the board read as a run reads it, no file changed
};

// The whole job, between the driver's explanation lines and its end: the
// run guard, USER.SL2 checked, ALIAS.SL2 created anew, both opened and (on a
// multinode board) locked for the whole walk, every record of USER.SL2 read
// in batches of up to 255, one line per alias, rejected aliases purged with
// -P, both files closed, the summary. True when the index was built and the
// summary printed; false when the run refused and built nothing (its line,
// or the LOCK line, printed). READ, WRITE, TREE and layout failures end the
// program inside with exit code 2, the files closed by the user files'
// exit-time procedure. A dry run (the driver has set FileMode to read
// only) makes the same checks, takes the same locks while it reads and
// prints the same lines, a purge's as " - would be purged from user file",
// and writes nothing: no ALIAS.SL2 is made, none is copied, nothing is
// purged or committed. A long run shows its progress on standard error
// where an operator watches it there (platform/progress.h).
bool RunAliasCollection(const RunRequest& request);
