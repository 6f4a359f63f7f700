// The alias index as it stood before the run, kept aside while the run
// builds its own: a run that USER.SL2 stops half way (a READ or TREE
// report, a refused layout) must not leave the board with an index that
// is empty or half built, where every alias lookup of the board's nodes
// would fail until the sysop mends USER.SL2.
#pragma once
#include "recfile/recfile.h"

// Creates ALIAS.SL2 as CreateRecordFile does (the caller presets it),
// first keeping every byte of the file the create cuts in a scratch file
// of the run's own. Where no scratch file can be had, or the copy fails,
// it is a plain create and nothing can be put back. True when created.
bool CreateKeepingOldIndex(RecordFile& alias, int32_t initialFree);
// Puts back under alias's header lock (taken here, nested) what the
// create cut, byte for byte, and commits it: the old file, or, where
// there was none, the empty index `makeEmpty` builds. Nothing when nothing
// was kept or the lock stays refused (LockFilePatiently). The walks must no longer be served
// from memory. A failed transfer ends the program as every one does.
void PutBackOldIndex(RecordFile& alias, void (*makeEmpty)(RecordFile&));
// True when the create cut an old index and a copy of it is kept (not
// when it made ALIAS.SL2 anew).
bool OldIndexKept();
// Forgets the kept copy: the run built its own index, or gave up.
void ForgetOldIndex();
