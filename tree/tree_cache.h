// Inside the tree layer: the records of a tree kept in memory while their
// file cannot change under the caller (BeginTreeCache in tree.h). The tree
// operations ask here first; every function that gives false leaves the
// work to the walk over the file, and when it gave false because something
// did not fit a sound tree the cache has ended and the file is walked from
// then on, exactly as without it.
#pragma once
#include <cstdint>

#include "tree/tree.h"

// True when n may be followed as a link of f: a record number whose
// record lies below the 2 GiB a 32-bit offset reaches.
bool LinkCanNameRecord(const RecordFile& f, RecordNumber n);

// The TreeHeader as last read or written while the cache serves f;
// never for a checked cache, which reads it from the file at every walk.
bool CachedTreeHeader(RecordFile& f, TreeHeader& h);
// fromFile: h was read from the file (else this run wrote it).
void NoteTreeHeader(RecordFile& f, const TreeHeader& h, bool fromFile);

// TreeSearch from memory: the same walk, Parent and visit guard included;
// on a match the stored record goes over the key (from memory when this
// run wrote it, else read again from the file).
bool CachedSearch(RecordFile& f, uint8_t* key, TreeCompare compare, RecordNumber& last, RecordNumber& parent,
                  CompareResult& outcome);
// Where a walk for the key ends, found through the ordered index of the
// cached keys instead of the links; the key buffer is left alone.
bool CachedLocate(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& last,
                  CompareResult& outcome);
// The whole record n as the file holds it, when this run wrote it under
// the cache; false otherwise (the caller reads it from the file).
bool CachedRecord(RecordFile& f, RecordNumber n, uint8_t* record);
// An insert wrote record n whole (links 0), and then linked it under
// `last` on the side `outcome` (last 0: it is the new root).
void NoteStoredRecord(RecordFile& f, RecordNumber n, const uint8_t* record);
void NoteLinkedRecord(RecordFile& f, RecordNumber last, CompareResult outcome, RecordNumber n, TreeCompare compare);
