// Binary search tree threaded through a record file: search and insert.
// Every operation starts from the TreeHeader on disk, unless the caller
// has the tree served from memory under its lock (tree_cache.cpp).
#include "tree/tree.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "tree/tree_cache.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceTree;

namespace {

// A sound tree is at most as deep as the file has records. Walks shorter
// than this never pay for a size query; longer ones check once against the
// record count, so a cycle of links ends instead of running on.
constexpr uint32_t kVisitsBeforeSizeCheck = 1024;

// Links that form a cycle or leave the file cannot be followed:
// report and end as for a read that failed, with the files closed by the
// exit-time procedures.
[[noreturn]] void ReportDamagedTree(const RecordFile& f) {
  PString line;
  PAssign(line, "TREE Error on file ");
  PAppend(line, FileNameText(f.File));
  PAppend(line, ": links form a cycle or leave the file");
  ReportFileStop(f.File, line);
}

}  // namespace

// A link names a record of the file only when that record lies below the
// 2 GiB that a 32-bit offset reaches; anything else would wrap round onto
// the header or another record.
bool LinkCanNameRecord(const RecordFile& f, RecordNumber n) {
  if (n < 1) return false;
  int64_t end = (static_cast<int64_t>(n) - 1) * f.RecordSize + f.DataOffset + f.RecordSize;
  return end <= INT32_MAX;
}

void ReadTreeHeader(RecordFile& f, TreeHeader& h) {
  if (CachedTreeHeader(f, h)) return;
  uint8_t bytes[kTreeHeaderSize];
  ReadBlock(f.File, bytes, kTreeHeaderOffset, kTreeHeaderSize);
  h.Root = GetInt32(bytes, kTreeRoot);
  for (int i = 0; i < 4; ++i) h.Spare[i] = bytes[kTreeSpare + i];
  h.NodeCount = GetLong(bytes, kTreeNodeCount);
  NoteTreeHeader(f, h, true);
}

void WriteTreeHeader(RecordFile& f, const TreeHeader& h) {
  uint8_t bytes[kTreeHeaderSize];
  PutInt32(bytes, kTreeRoot, h.Root);
  for (int i = 0; i < 4; ++i) bytes[kTreeSpare + i] = h.Spare[i];
  PutLong(bytes, kTreeNodeCount, h.NodeCount);
  WriteBlock(f.File, bytes, kTreeHeaderOffset, kTreeHeaderSize);
  NoteTreeHeader(f, h, false);
}

// Walks from Root to the record equal to the key, or to the record under
// which the key belongs. On a match the stored record is copied over the
// key. Takes no lock; one whole-record read per level, or none for the
// records the cache has met before.
void TreeSearch(RecordFile& f, uint8_t* key, TreeCompare compare, RecordNumber& last,
                RecordNumber& parent, CompareResult& outcome) {
  // Records too small to hold both links cannot carry a tree.
  if (f.RecordSize < kGreaterLink + 4) ReportDamagedTree(f);
  if (CachedSearch(f, key, compare, last, parent, outcome)) return;
  uint8_t* scratch = static_cast<uint8_t*>(GetMem(f.RecordSize));
  TreeHeader header;
  ReadTreeHeader(f, header);
  RecordNumber current = header.Root;
  RecordNumber visited = 0;
  last = 0;
  parent = 0;
  outcome = Less;
  uint32_t visits = 0;
  int64_t visitLimit = -1;
  while (current != 0) {
    if (!LinkCanNameRecord(f, current)) ReportDamagedTree(f);
    if (++visits > kVisitsBeforeSizeCheck) {
      if (visitLimit < 0) visitLimit = RecordCount(f);
      if (visits > visitLimit) ReportDamagedTree(f);
    }
    ReadRecord(f, current, scratch);
    outcome = compare(key, scratch);
    visited = current;
    if (outcome == Less) {
      current = GetInt32(scratch, kLessLink);
    } else if (outcome == Greater) {
      current = GetInt32(scratch, kGreaterLink);
    } else {
      current = 0;
    }
    if (outcome != Equal) parent = visited;
  }
  last = visited;
  if (outcome == Equal) {
    for (uint16_t i = 0; i < f.RecordSize; ++i) key[i] = scratch[i];
  }
  FreeMem(scratch);
}

// Stores the record (at Number, or at a newly allocated record when Number
// is 0) and hangs it under the last record compared, under the file's
// nested lock. Write order: the new record whole, then the parent's link,
// then the TreeHeader, so no link ever names an unwritten record. An equal
// key writes nothing and leaves the stored record in the buffer; Inserted
// is then 0, as it is when the lock is refused.
void TreeInsert(RecordFile& f, uint8_t* record, TreeCompare compare, RecordNumber number,
                RecordNumber& inserted) {
  inserted = 0;
  if (f.RecordSize < kGreaterLink + 4) ReportDamagedTree(f);
  uint8_t* scratch = static_cast<uint8_t*>(GetMem(f.RecordSize));
  if (!LockFile(f)) {
    FreeMem(scratch);
    return;
  }
  TreeHeader header;
  ReadTreeHeader(f, header);
  RecordNumber last = 0, parent = 0;
  CompareResult outcome = Less;
  // From memory the walk's end is found without walking, and a stored
  // record equal to the key comes from memory as well.
  if (CachedLocate(f, record, compare, last, outcome)) {
    if (outcome == Equal && !CachedRecord(f, last, record)) ReadRecord(f, last, record);
  } else {
    TreeSearch(f, record, compare, last, parent, outcome);
  }
  if (outcome != Equal) {
    PutInt32(record, kLessLink, 0);
    PutInt32(record, kGreaterLink, 0);
    if (number == 0) number = AllocateRecord(f);
    WriteRecord(f, number, record);
    NoteStoredRecord(f, number, record);
    if (last != 0) {
      if (!CachedRecord(f, last, scratch)) ReadRecord(f, last, scratch);
      PutInt32(scratch, outcome == Less ? kLessLink : kGreaterLink, number);
      WriteRecord(f, last, scratch);
    } else {
      header.Root = number;
    }
    NoteLinkedRecord(f, last, outcome, number, compare);
    ++header.NodeCount;
    WriteTreeHeader(f, header);
    inserted = number;
  }
  UnlockFile(f);
  FreeMem(scratch);
}

// TreeSearch for callers that want only where the key is: no Parent, and
// the key buffer is never overwritten.
void TreeLocate(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& last, CompareResult& outcome) {
  if (f.RecordSize < kGreaterLink + 4) ReportDamagedTree(f);
  if (CachedLocate(f, key, compare, last, outcome)) return;
  uint8_t* copy = static_cast<uint8_t*>(GetMem(f.RecordSize));
  std::memcpy(copy, key, f.RecordSize);
  RecordNumber parent = 0;
  TreeSearch(f, copy, compare, last, parent, outcome);
  FreeMem(copy);
}
