// The alias collection run: rebuilds ALIAS.SL2 from every alias in
// USER.SL2 under the locks of both files.
#pragma once

// The whole job, between the driver's explanation lines and its end: the
// run guard, USER.SL2 checked, ALIAS.SL2 created anew, both opened and (on a
// multinode board) locked for the whole walk, every record of USER.SL2 read
// in batches of up to 255, one line per alias, rejected aliases purged with
// -P, both files closed, the summary. True when the index was built and the
// summary printed; false when the run refused and built nothing (its line,
// or the LOCK line, printed). READ, WRITE, TREE and layout failures end the
// program inside with exit code 2, the files closed by the user files'
// exit-time procedure. purge: the -P switch.
bool RunAliasCollection(bool purge);
