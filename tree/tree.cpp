// Binary search tree threaded through a record file: search and insert,
// record by record over the file. The alias run builds its whole index in
// memory instead (tree/insert_order.h); these walks serve whoever reads or
// changes a tree one record at a time, as the board's own programs do.
#include "tree/tree.h"

#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/reasons.h"
#include "platform/runtime.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceTree;

namespace {

// A sound tree is at most as deep as the file has records. Walks shorter
// than this never pay for a size query; longer ones check once against the
// record count, so a cycle of links ends instead of running on.
constexpr uint32_t kVisitsBeforeSizeCheck = 1024;

// Records too small to hold both links cannot carry a tree.
void RequireLinks(const RecordFile& f) {
  if (f.RecordSize < kGreaterLink + 4) ReportDamagedTree(f);
}

uint32_t LinkField(CompareResult side) { return side == Less ? kLessLink : kGreaterLink; }

// Where a walk ended: Last, Parent and Outcome as TreeSearch gives them;
// the scratch buffer then holds Last as the file does.
struct WalkEnd {
  RecordNumber Last = 0;
  RecordNumber Parent = 0;
  CompareResult Outcome = Less;
};

// One walk from the TreeHeader, level by level, each record read whole.
void Walk(RecordFile& f, const uint8_t* key, TreeCompare compare, uint8_t* scratch, WalkEnd& end) {
  TreeHeader header;
  ReadTreeHeader(f, header);
  end = WalkEnd();
  RecordNumber current = header.Root;
  uint32_t visits = 0;
  int64_t visitLimit = -1;
  while (current != 0) {
    if (!LinkCanNameRecord(f, current)) ReportDamagedTree(f);
    if (++visits > kVisitsBeforeSizeCheck) {
      if (visitLimit < 0) visitLimit = RecordCount(f);
      if (visits > visitLimit) ReportDamagedTree(f);
    }
    ReadRecord(f, current, scratch);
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

}  // namespace

// Links that form a cycle or leave the file cannot be followed: report
// and end as for a read that failed, with the files closed by the
// exit-time procedures.
void ReportDamagedTree(const RecordFile& f) {
  NoteFileText(f.File.Name,
               "its tree is damaged (links form a cycle or lead outside the file); restore it from a backup "
               "(aliasidx-check --board tells more)");
  PString line;
  PAssign(line, "TREE Error on file ");
  PAppend(line, FileNameText(f.File));
  PAppend(line, ": links form a cycle or leave the file");
  ReportFileStop(f.File, line);
}

void ReportRecordNotWhole(const RecordFile& f, RecordNumber n) {
  char cause[220];
  std::snprintf(cause, sizeof cause,
                "its tree names record %ld, which the file does not hold whole (cut short or damaged); restore it "
                "from a backup (aliasidx-check --board tells more)",
                static_cast<long>(n));
  NoteFileText(f.File.Name, cause);
  PString line;
  PAssign(line, "READ Error ");
  PAppendNumber(line, DosReadShort);
  PAppend(line, " on file ");
  PAppend(line, FileNameText(f.File));
  ReportFileStop(f.File, line);
}

// A link names a record of the file only when that record lies below the
// 2 GiB that a 32-bit offset reaches; anything else would wrap round onto
// the header or another record.
bool LinkCanNameRecord(const RecordFile& f, RecordNumber n) {
  if (n < 1) return false;
  int64_t end = (static_cast<int64_t>(n) - 1) * f.RecordSize + f.DataOffset + f.RecordSize;
  return end <= INT32_MAX;
}

void ReadTreeHeader(RecordFile& f, TreeHeader& h) {
  uint8_t bytes[kTreeHeaderSize];
  ReadBlock(f.File, bytes, kTreeHeaderOffset, kTreeHeaderSize);
  h.Root = GetInt32(bytes, kTreeRoot);
  for (int i = 0; i < 4; ++i) h.Spare[i] = bytes[kTreeSpare + i];
  h.NodeCount = GetLong(bytes, kTreeNodeCount);
}

void WriteTreeHeader(RecordFile& f, const TreeHeader& h) {
  uint8_t bytes[kTreeHeaderSize];
  PutInt32(bytes, kTreeRoot, h.Root);
  for (int i = 0; i < 4; ++i) bytes[kTreeSpare + i] = h.Spare[i];
  PutLong(bytes, kTreeNodeCount, h.NodeCount);
  WriteBlock(f.File, bytes, kTreeHeaderOffset, kTreeHeaderSize);
}

void TreeSearch(RecordFile& f, uint8_t* key, TreeCompare compare, RecordNumber& last, RecordNumber& parent,
                CompareResult& outcome) {
  RequireLinks(f);
  uint8_t* scratch = static_cast<uint8_t*>(GetMem(f.RecordSize));
  WalkEnd end;
  Walk(f, key, compare, scratch, end);
  last = end.Last;
  parent = end.Parent;
  outcome = end.Outcome;
  if (outcome == Equal) std::memcpy(key, scratch, f.RecordSize);
  FreeMem(scratch);
}

void TreeLocate(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& last,
                CompareResult& outcome) {
  RequireLinks(f);
  uint8_t* scratch = static_cast<uint8_t*>(GetMem(f.RecordSize));
  WalkEnd end;
  Walk(f, key, compare, scratch, end);
  last = end.Last;
  outcome = end.Outcome;
  FreeMem(scratch);
}

// The parent is read again before its link is written, so that write
// carries what the file holds now.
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
  Walk(f, record, compare, scratch, end);
  if (end.Outcome == Equal) {
    std::memcpy(record, scratch, f.RecordSize);
  } else {
    PutInt32(record, kLessLink, 0);
    PutInt32(record, kGreaterLink, 0);
    if (number == 0) number = AllocateRecord(f);
    WriteRecord(f, number, record);
    if (end.Last != 0) {
      ReadRecord(f, end.Last, scratch);
      PutInt32(scratch, LinkField(end.Outcome), number);
      WriteRecord(f, end.Last, scratch);
    } else {
      header.Root = number;
    }
    ++header.NodeCount;
    WriteTreeHeader(f, header);
    inserted = number;
  }
  UnlockFile(f);
  FreeMem(scratch);
}
