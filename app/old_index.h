// The alias index as it stood before the run. The run leaves it in
// place while it reads USER.SL2 and builds its own in memory, and writes
// its own over it only at the end; a run that stops while it writes (a
// full disk, a failed write or commit, a break or signal) must not leave
// the board with an index that is empty or half written, where the
// board's nodes would fail to find aliases until the next good night.
// So the create keeps a copy of it, and a stop from the first byte
// written on puts it back.
#pragma once
#include "recfile/recfile.h"

// The create of ALIAS.SL2 (the caller presets it as for CreateRecordFile):
// the refusals of the create, then every byte of an existing file kept in
// a scratch file of the run's own, the file itself left as it is; a file
// made anew is built empty. Where no scratch file can be had, or the copy
// fails, nothing can be put back. True when the file is open.
bool OpenIndexToReplace(RecordFile& alias, int32_t initialFree);
// The same for a dry run (OpenRecordFileToReplaceReadOnly): the create's
// refusals, nothing kept, made or changed, and no old index to put back.
// True when the run may go on, with the existing file open for reading
// (alias.IsOpen), or none there (closed).
bool OpenIndexReadOnly(RecordFile& alias);
// From here on (the run's write of its own index has begun) a road out
// puts the old index back.
void BeginReplacingOldIndex();
// Puts back under alias's header lock (taken here, nested) what the
// create found, byte for byte, and commits it: the old file when it was a
// whole, sound index, else (no file before, a damaged one, one a killed
// run left half written) the empty index. It is written as the new index
// is (ReplaceIndex: its records behind the empty index's head, its own
// head last), so that a kill at any moment leaves a sound file or an
// interrupted run's. Nothing before the
// write began, or when nothing was kept. A failed transfer ends the
// program as every one does.
void PutBackOldIndex(RecordFile& alias);
// Every record in use in ALIAS.SL2 (open; read through it) that another
// program entered since the create, in record order: one that holds
// another alias or name than the create found there, or lies beyond what
// it found. `take` gets its name and alias fields.
void ForEachEntryMadeSince(RecordFile& alias, void (*take)(const uint8_t* name, const uint8_t* aliasField));
// True when the create found an old index and a copy of it is kept.
bool OldIndexKept();
// True from the start of the run's write until its index is built or the
// old one is forgotten: a road out now puts the old index back.
bool OldIndexPending();
// Forgets the kept copy: the run built its own index, or gave up.
void ForgetOldIndex();
