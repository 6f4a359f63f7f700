// The old alias index kept aside during the run (see old_index.h). The
// copy is taken by the create itself, after its checks and under the
// header lock it holds for the cut, so it is exactly the file that was
// cut, taken while no node that keeps the board's protocol was changing
// it.
#include "app/old_index.h"

#include "app/new_index.h"
#include "app/user_files.h"
#include "app/user_scan.h"
#include "platform/bytes.h"
#include "platform/runtime.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceOldIndex;

namespace {

DosFile kept;
KeptOld what = KeptOld::NotCopied;
bool keeping = false;

// The bytes of the first record's end: the header, the header area and
// record 1, which one transfer writes last.
constexpr int32_t kHeadBytes = kAliasDataOffset + kUserRecordSize;

// ---- Is the kept copy an index worth putting back? --------------------------

// Reads n bytes of the kept copy at `at`; false when they are not there.
bool ReadKept(int32_t at, void* into, uint16_t n) {
  if (DosSeek(kept, static_cast<uint32_t>(at)) != DosOk) return false;
  return DosBlockRead(kept, into, n) == DosOk;
}

// One step of the walk in key order: a record whose smaller keys are all
// visited, with what is needed when it is: its key and its greater link.
struct Pending {
  RecordNumber Greater;
  uint8_t Key[kFieldSize];
};

// A record of the copy, read whole; false when it lies outside it.
bool KeptRecord(RecordNumber n, int32_t count, uint8_t (&record)[kUserRecordSize]) {
  if (n < 1 || n > count) return false;
  return ReadKept(kAliasDataOffset + (n - 1) * kUserRecordSize, record, kUserRecordSize);
}

// The kept file is a whole, sound index of the board's layout, as the
// checker would call it: records of 256 bytes from byte 268, a free list
// of free records without a cycle, a tree of records in use whose aliases
// strictly ascend in key order, and NodeCount as many as the tree holds.
// A damaged file, or one that a killed run left between two of its writes
// (an allocation not yet in the header, an insert not yet counted), is no
// index to give the board back: the empty index is put back instead. So
// is an empty tree: the empty index is what it was. The walk reads each
// record of the copy once; it runs only when a run must put it back.
bool WorthPuttingBack() {
  int32_t size = 0;
  if (DosFileSize(kept, size) != DosOk || size < kHeadBytes) return false;
  uint8_t head[kAliasDataOffset];
  if (!ReadKept(0, head, kAliasDataOffset)) return false;
  if (GetWord(head, kHeaderRecordSize) != kUserRecordSize || GetInt32(head, kHeaderDataOffset) != kAliasDataOffset)
    return false;
  int32_t count = (size - kAliasDataOffset) / kUserRecordSize;
  RecordNumber root = GetInt32(head, kTreeHeaderOffset + kTreeRoot);
  uint32_t nodeCount = GetLong(head, kTreeHeaderOffset + kTreeNodeCount);
  if (root == 0) return false;
  uint8_t* seen = static_cast<uint8_t*>(GetMem(static_cast<size_t>(count) + 1));
  for (int32_t i = 0; i <= count; ++i) seen[i] = 0;
  uint8_t record[kUserRecordSize];
  bool sound = true;
  // The free list: free records only, each once.
  for (RecordNumber at = GetInt32(head, kHeaderFreeHead); sound && at != 0;) {
    sound = KeptRecord(at, count, record) && !seen[at] && record[kPrefixStatus] == kStatusFree;
    if (!sound) break;
    seen[at] = 1;
    at = GetInt32(record, kPrefixNextFree);
  }
  // The tree in key order, with a stack as deep as the tree.
  Pending* stack = static_cast<Pending*>(GetMem((static_cast<size_t>(count) + 1) * sizeof(Pending)));
  int32_t depth = 0;
  uint32_t inTree = 0;
  uint8_t previous[kFieldSize] = {};
  bool first = true;
  RecordNumber next = root;
  while (sound && (next != 0 || depth > 0)) {
    if (next != 0) {
      sound = KeptRecord(next, count, record) && !seen[next] && record[kPrefixStatus] == kStatusInUse &&
              depth <= count;
      if (!sound) break;
      seen[next] = 1;
      ++inTree;
      Pending& p = stack[depth++];
      p.Greater = GetInt32(record, kGreaterLink);
      for (uint32_t i = 0; i < kFieldSize; ++i) p.Key[i] = record[kUserAlias + i];
      next = GetInt32(record, kLessLink);
      continue;
    }
    Pending& p = stack[--depth];
    // Keys strictly ascend: the alias compare over the two fields.
    uint8_t a[kUserRecordSize] = {}, b[kUserRecordSize] = {};
    for (uint32_t i = 0; i < kFieldSize; ++i) {
      a[kUserAlias + i] = p.Key[i];
      b[kUserAlias + i] = previous[i];
    }
    sound = first || CompareAlias(a, b) == Greater;
    first = false;
    for (uint32_t i = 0; i < kFieldSize; ++i) previous[i] = p.Key[i];
    next = p.Greater;
  }
  FreeMem(stack);
  FreeMem(seen);
  return sound && inTree == nodeCount;
}

// ---- The put-back ------------------------------------------------------------

void FillKept(void*, int32_t at, uint8_t* into, uint16_t n) { ReadBlock(kept, into, at, n); }

bool replacing = false;  // the run has begun to write its index over the old one
int32_t recordsAtCreate = 0;  // ALIAS.SL2's records when the create found it

// The records of ALIAS.SL2 as the create found it (open: the file is).
void NoteRecordsAtCreate(RecordFile& alias, bool open) {
  int32_t size = 0;
  if (open) RUNTIME_CHECK(DosFileSize(alias.File, size));
  recordsAtCreate = size >= kAliasDataOffset ? (size - kAliasDataOffset) / kUserRecordSize : 0;
}

bool SameFields(const uint8_t* a, const uint8_t* b) {
  return CompareFields(a + kUserName, b + kUserName) == Equal && CompareFields(a + kUserAlias, b + kUserAlias) == Equal;
}

}  // namespace

void ForEachEntryMadeSince(RecordFile& alias, void (*take)(const uint8_t* name, const uint8_t* aliasField)) {
  int32_t size = 0;
  RUNTIME_CHECK(DosFileSize(alias.File, size));
  if (size < kAliasDataOffset) return;
  uint8_t head[kHeaderSize];
  ReadBlock(alias.File, head, 0, kHeaderSize);
  if (GetWord(head, kHeaderRecordSize) != kUserRecordSize || GetInt32(head, kHeaderDataOffset) != kAliasDataOffset)
    return;
  int32_t records = (size - kAliasDataOffset) / kUserRecordSize;
  int32_t keptRecords = 0;
  if (keeping && what == KeptOld::Copied) {
    int32_t keptSize = 0;
    RUNTIME_CHECK(DosFileSize(kept, keptSize));
    keptRecords = keptSize >= kAliasDataOffset ? (keptSize - kAliasDataOffset) / kUserRecordSize : 0;
  }
  constexpr int32_t kPiece = 255;
  uint8_t* now = static_cast<uint8_t*>(GetMem(kPiece * kUserRecordSize));
  uint8_t* before = static_cast<uint8_t*>(GetMem(kPiece * kUserRecordSize));
  for (int32_t first = 1; first <= records; first += kPiece) {
    int32_t n = records - first + 1 < kPiece ? records - first + 1 : kPiece;
    int32_t at = kAliasDataOffset + (first - 1) * kUserRecordSize;
    ReadBlock(alias.File, now, at, static_cast<uint16_t>(n * kUserRecordSize));
    int32_t old = keptRecords - first + 1 < n ? keptRecords - first + 1 : n;
    if (old > 0) ReadBlock(kept, before, at, static_cast<uint16_t>(old * kUserRecordSize));
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* record = now + i * kUserRecordSize;
      if (record[kPrefixStatus] != kStatusInUse) continue;
      RecordNumber r = first + i;
      if (i < old) {
        const uint8_t* was = before + i * kUserRecordSize;
        if (was[kPrefixStatus] == kStatusInUse && SameFields(record, was)) continue;
      } else if (what != KeptOld::NewFile && keptRecords == 0 && r <= recordsAtCreate) {
        continue;  // nothing kept to compare with: only what lies beyond is new
      }
      take(record + kUserName, record + kUserAlias);
    }
  }
  FreeMem(before);
  FreeMem(now);
}

bool OpenIndexToReplace(RecordFile& alias, int32_t initialFree) {
  ForgetOldIndex();
  // Its name appears only in a report line of a failed put-back.
  AssignFile(kept, "ALIAS.SL2 as it was");
  bool scratch = DosOpenScratch(kept) == DosOk;
  what = KeptOld::NotCopied;
  // A file the create makes anew is built there and then: a stop while it
  // is built (a full disk, a break) leaves the empty index, as a stop of
  // the run's own write does.
  keeping = replacing = true;
  bool opened = OpenRecordFileToReplace(alias, initialFree, scratch ? &kept : nullptr, what);
  replacing = false;
  NoteRecordsAtCreate(alias, opened);
  keeping = opened && what != KeptOld::NotCopied;
  if (!keeping || what != KeptOld::Copied) {
    if (kept.Open) DosClose(kept);
  }
  return opened;
}

// Nothing is kept: ForEachEntryMadeSince then takes what lies beyond the
// records found here, as after a copy that failed.
bool OpenIndexReadOnly(RecordFile& alias) {
  ForgetOldIndex();
  what = KeptOld::NotCopied;
  bool existed = false;
  bool opened = OpenRecordFileToReplaceReadOnly(alias, existed);
  NoteRecordsAtCreate(alias, opened && existed);
  return opened;
}

void BeginReplacingOldIndex() { replacing = true; }

// The old index goes back the way the new one came: cut, its records behind
// the empty index's head, then its own head, then the commit; so a kill at
// any moment of it leaves a sound file or an interrupted run's.
void PutBackOldIndex(RecordFile& alias) {
  if (!replacing || !keeping || !alias.IsOpen) return;
  replacing = false;
  keeping = false;
  // The run holds the lock through its write: this only counts it.
  if (LockFile(alias)) {
    IndexBytes bytes = EmptyIndexBytes();
    if (what == KeptOld::Copied && WorthPuttingBack()) {
      int32_t size = 0;
      RUNTIME_CHECK(DosFileSize(kept, size));
      bytes.Size = size;
      bytes.Fill = FillKept;
      bytes.Context = nullptr;
    }
    ReplaceIndex(alias, bytes, false);
    UnlockFile(alias);
  }
  ForgetOldIndex();
}

bool OldIndexKept() { return keeping && what == KeptOld::Copied; }

bool OldIndexPending() { return replacing && keeping; }

void ForgetOldIndex() {
  keeping = false;
  replacing = false;
  if (kept.Open) DosClose(kept);
}
