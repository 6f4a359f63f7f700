// The new ALIAS.SL2, built in memory while the run tests the aliases and
// written whole at the end: every byte exactly as entering the aliases
// one by one into the empty index of the create leaves the file (the
// allocations from the free list, its growth by blocks of 16, every link
// of the tree), in a few large writes and one commit.
#pragma once
#include <cstdint>

#include "recfile/recfile.h"

// A new, empty index for up to `capacity` aliases (more are room for more);
// what an earlier one held is not given back here (EndNewIndex does).
void BeginNewIndex(int32_t capacity);
void EndNewIndex();
// Enters the alias with its user's name (fields: a length byte read as at
// most 25, then the characters) at the next record, unless an equal alias
// was entered before: true when entered.
bool EnterAlias(const uint8_t* name, const uint8_t* alias);

// The bytes a file is replaced with, from its start: `Fill` gives the n
// bytes at offset `at` (0 <= at, at + n <= Size).
struct IndexBytes {
  int32_t Size = 0;
  void (*Fill)(void* context, int32_t at, uint8_t* into, uint16_t n) = nullptr;
  void* Context = nullptr;
};
// The empty index of the create: 524 bytes, one free record.
IndexBytes EmptyIndexBytes();
// Replaces the whole content of ALIAS.SL2 (open, its header lock held by
// the caller) in the order that no kill can leave damaged: the file cut to
// nothing (checked: `checkedCut`, the cut of DosCutToReplace, which must
// find the file still the board's own and no other name leading to it;
// its refusal is returned before anything else happens), the first piece
// of the file with the empty index's header, header area and record 1 in
// place of its own, then every later piece, then the header, the header
// area and record 1 in one transfer, then one commit. After the cut the
// file is empty, then the empty index with records behind it that nothing
// names (what the checker calls an interrupted run), then the new file
// whole; an index of no records is written whole at once. `bytes.Size` is
// at least that empty index's 524 bytes. 0, or
// DosCutToReplace's refusal; a failed transfer or commit ends the program
// (WRITE report).
DosCode ReplaceIndex(RecordFile& alias, const IndexBytes& bytes, bool checkedCut);
// ReplaceIndex with the entries entered, in order (record 1 the first),
// linked as the inserts would have linked them.
DosCode WriteNewIndex(RecordFile& alias);
