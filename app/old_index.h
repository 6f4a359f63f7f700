// The alias index as it stood before the run, kept aside while the run
// builds its own: a run that stops half way, whatever stops it (a READ,
// WRITE, LOCK or TREE report on either file, a full disk, a break, a
// signal), must not leave the board with an index that is empty or half
// built, where the board's nodes would fail to find aliases until the
// next good night.
#pragma once
#include "recfile/recfile.h"

// Creates ALIAS.SL2 as CreateRecordFile does (the caller presets it),
// first keeping every byte of the file the create cuts in a scratch file
// of the run's own. Where no scratch file can be had, or the copy fails,
// it is a plain create and nothing can be put back. True when created.
bool CreateKeepingOldIndex(RecordFile& alias, int32_t initialFree);
// Puts back under alias's header lock (taken here, nested) what the
// create cut, byte for byte, and commits it: the old file when it was a
// whole, sound index, else (no file before, a damaged one, one a killed
// run left half written) the empty index `makeEmpty` builds. The file is
// made that empty index first and the old one written into it so that a
// kill at any moment leaves a sound file or an interrupted run's. Nothing
// when nothing was kept or the lock stays refused (LockFilePatiently).
// The walks must no longer be served from memory. A failed transfer ends
// the program as every one does.
void PutBackOldIndex(RecordFile& alias, void (*makeEmpty)(RecordFile&));
// True from the create until the run's index is built or the old one is
// forgotten: a road out now puts the old index back.
bool OldIndexPending();
// True when the create cut an old index and a copy of it is kept (not
// when it made ALIAS.SL2 anew).
bool OldIndexKept();
// Forgets the kept copy: the run built its own index, or gave up.
void ForgetOldIndex();
