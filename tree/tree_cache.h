// Inside the tree layer: what memory holds of a tree while its file cannot
// change under the caller (BeginTreeCache in tree.h). The walks of
// tree.cpp ask here before they read and tell here what they read and
// wrote; nothing here reads or writes a file. Every question is answered
// false when memory does not serve f (and the walk reads the file as
// without it); a note that does not fit a sound tree ends the cache.
#pragma once
#include <cstdint>

#include "tree/tree.h"

// The TreeHeader as last read or written, when memory stands for the file
// (never on a single-node board, where every walk reads it).
bool CachedTreeHeader(const RecordFile& f, TreeHeader& h);
// h was read from the file (read) or written to it. A single-node board's
// cache that reads a changed header forgets every record it held.
void NoteTreeHeader(RecordFile& f, const TreeHeader& h, bool read);

// Where a walk for the key ends among the records held, found without
// walking: at, the record equal to the key (side Equal), or the record
// whose link on `side` leads to a record not held or to none. False when
// nothing is held yet: the walk begins at the Root.
bool CachedWalkEnd(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& at,
                   CompareResult& side);
// Record n when held: whole as this run wrote it, or (whole false) only its
// links and key field placed in record, the other bytes left as they are.
bool CachedRecord(RecordFile& f, RecordNumber n, bool whole, uint8_t* record);
// Record n as read from the file through the link on `side` of `from`
// (from 0: the TreeHeader's Root).
void NoteRecordRead(RecordFile& f, TreeCompare compare, RecordNumber from, CompareResult side, RecordNumber n,
                    const uint8_t* record);
// An insert wrote record n whole (links 0) and then linked it under `last`
// on `side` (last 0: the Root of an empty tree).
void NoteRecordStored(RecordFile& f, TreeCompare compare, RecordNumber n, const uint8_t* record,
                      RecordNumber last, CompareResult side);

// On a single-node board a walk that ends beside a key reads the record it
// ended at again (EndsReadAgain), and EndStillOpen says whether that
// record, as read now, is the one memory holds: the same key, its link on
// `side` still empty. False: memory has forgotten every record, and the
// walk is made again.
bool EndsReadAgain(const RecordFile& f);
bool EndStillOpen(RecordFile& f, RecordNumber n, CompareResult side, const uint8_t* record);
