// Binary search tree threaded through a record file: search and insert.
// Every transfer of the tree is made here. While the caller has the tree
// served from memory (BeginTreeCache), a walk first asks memory
// (tree_cache.h) for what it holds, and tells it each record and header
// read or written; without it the same walk goes over the file.
#include "tree/tree.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/reasons.h"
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
  NoteFileText(f.File.Name,
               "its tree is damaged (links form a cycle or lead outside the file); restore it from a backup "
               "(aliasidx-check --board tells more)");
  PString line;
  PAssign(line, "TREE Error on file ");
  PAppend(line, FileNameText(f.File));
  PAppend(line, ": links form a cycle or leave the file");
  ReportFileStop(f.File, line);
}

// Records too small to hold both links cannot carry a tree.
void RequireLinks(const RecordFile& f) {
  if (f.RecordSize < kGreaterLink + 4) ReportDamagedTree(f);
}

// A link names a record of the file only when that record lies below the
// 2 GiB that a 32-bit offset reaches; anything else would wrap round onto
// the header or another record.
bool LinkCanNameRecord(const RecordFile& f, RecordNumber n) {
  if (n < 1) return false;
  int64_t end = (static_cast<int64_t>(n) - 1) * f.RecordSize + f.DataOffset + f.RecordSize;
  return end <= INT32_MAX;
}

uint32_t LinkField(CompareResult side) { return side == Less ? kLessLink : kGreaterLink; }

// Where a walk ended: Last, Parent and Outcome as TreeSearch gives them.
// Whole: the scratch buffer holds Last as the file does; else only its
// links and key, from memory.
struct WalkEnd {
  RecordNumber Last = 0;
  RecordNumber Parent = 0;
  CompareResult Outcome = Less;
  bool Whole = false;
};

// One walk from the TreeHeader, level by level as over the file, each
// record taken from memory when it holds it, else read and told to it.
// fromEnd: the walk starts where memory says the key leaves what it holds
// (Parent is then not known).
void WalkOnce(RecordFile& f, const uint8_t* key, TreeCompare compare, bool fromEnd, uint8_t* scratch,
              WalkEnd& end) {
  TreeHeader header;
  ReadTreeHeader(f, header);
  end = WalkEnd();
  RecordNumber current = header.Root;
  RecordNumber at = 0;
  CompareResult side = Less;
  if (fromEnd && CachedWalkEnd(f, key, compare, at, side)) {
    CachedRecord(f, at, false, scratch);
    end.Last = at;
    end.Outcome = side;
    current = side == Equal ? 0 : GetInt32(scratch, LinkField(side));
  }
  uint32_t visits = 0;
  int64_t visitLimit = -1;
  while (current != 0) {
    if (!LinkCanNameRecord(f, current)) ReportDamagedTree(f);
    if (++visits > kVisitsBeforeSizeCheck) {
      if (visitLimit < 0) visitLimit = RecordCount(f);
      if (visits > visitLimit) ReportDamagedTree(f);
    }
    end.Whole = !CachedRecord(f, current, false, scratch);
    if (end.Whole) {
      ReadRecord(f, current, scratch);
      NoteRecordRead(f, compare, end.Last, end.Outcome, current, scratch);
    }
    end.Outcome = compare(key, scratch);
    end.Last = current;
    if (end.Outcome == Less || end.Outcome == Greater) {
      current = GetInt32(scratch, LinkField(end.Outcome));
    } else {
      current = 0;
    }
    if (end.Outcome != Equal) end.Parent = end.Last;
  }
}

// WalkOnce, with a single-node board's check: the board's node may have
// hung a record under the walk's end since memory read it, so that record
// is read again; found changed, memory forgets all and the walk is made
// again. The third walk's end was read in that walk, and stands.
void Walk(RecordFile& f, const uint8_t* key, TreeCompare compare, bool fromEnd, uint8_t* scratch, WalkEnd& end) {
  for (int round = 0;; ++round) {
    WalkOnce(f, key, compare, fromEnd, scratch, end);
    bool beside = end.Outcome == Less || end.Outcome == Greater;
    if (round == 2 || !beside || end.Last == 0 || !EndsReadAgain(f)) return;
    ReadRecord(f, end.Last, scratch);
    end.Whole = true;
    if (EndStillOpen(f, end.Last, end.Outcome, scratch)) return;
  }
}

// The stored record a walk found equal to the key, whole, into `into`.
void TakeStoredRecord(RecordFile& f, const WalkEnd& end, const uint8_t* scratch, uint8_t* into) {
  if (end.Whole) {
    std::memcpy(into, scratch, f.RecordSize);
  } else if (!CachedRecord(f, end.Last, true, into)) {
    ReadRecord(f, end.Last, into);
  }
}

}  // namespace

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

void TreeSearch(RecordFile& f, uint8_t* key, TreeCompare compare, RecordNumber& last, RecordNumber& parent,
                CompareResult& outcome) {
  RequireLinks(f);
  uint8_t* scratch = static_cast<uint8_t*>(GetMem(f.RecordSize));
  WalkEnd end;
  Walk(f, key, compare, false, scratch, end);
  last = end.Last;
  parent = end.Parent;
  outcome = end.Outcome;
  if (outcome == Equal) TakeStoredRecord(f, end, scratch, key);
  FreeMem(scratch);
}

void TreeLocate(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& last,
                CompareResult& outcome) {
  RequireLinks(f);
  uint8_t* scratch = static_cast<uint8_t*>(GetMem(f.RecordSize));
  WalkEnd end;
  Walk(f, key, compare, true, scratch, end);
  last = end.Last;
  outcome = end.Outcome;
  FreeMem(scratch);
}

// The parent is read again before its link is written (unless memory holds
// it as this run wrote it), so that write carries what the file holds now.
void TreeInsert(RecordFile& f, uint8_t* record, TreeCompare compare, RecordNumber number,
                RecordNumber& inserted) {
  inserted = 0;
  RequireLinks(f);
  uint8_t* scratch = static_cast<uint8_t*>(GetMem(f.RecordSize));
  if (!LockFile(f)) {
    FreeMem(scratch);
    return;
  }
  TreeHeader header;
  ReadTreeHeader(f, header);
  WalkEnd end;
  Walk(f, record, compare, true, scratch, end);
  if (end.Outcome == Equal) {
    TakeStoredRecord(f, end, scratch, record);
  } else {
    PutInt32(record, kLessLink, 0);
    PutInt32(record, kGreaterLink, 0);
    if (number == 0) number = AllocateRecord(f);
    WriteRecord(f, number, record);
    if (end.Last != 0) {
      if (!CachedRecord(f, end.Last, true, scratch)) ReadRecord(f, end.Last, scratch);
      PutInt32(scratch, LinkField(end.Outcome), number);
      WriteRecord(f, end.Last, scratch);
    } else {
      header.Root = number;
    }
    NoteRecordStored(f, compare, number, record, end.Last, end.Outcome);
    ++header.NodeCount;
    WriteTreeHeader(f, header);
    inserted = number;
  }
  UnlockFile(f);
  FreeMem(scratch);
}
