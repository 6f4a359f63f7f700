// USER.SL2 in memory for the run (user_scan.h): one read of the file in
// the run's batches, the name tree followed from its Root, the name test.
#include "app/user_scan.h"

#include "app/user_files.h"
#include "platform/bytes.h"
#include "platform/runtime.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceUserScan;

namespace {

constexpr int32_t kBatchRecords = 255;

// Copies a field into an arena at `at`, as the field's bytes.
uint32_t Keep(uint8_t* arena, uint32_t& at, const uint8_t* field) {
  uint32_t start = at;
  uint32_t n = FieldBytes(field);
  arena[at] = static_cast<uint8_t>(n - 1);
  for (uint32_t i = 1; i < n; ++i) arena[at + i] = field[i];
  at += n;
  return start;
}

const uint8_t* NameOf(const UserScan& scan, RecordNumber n) { return scan.Names + scan.NameAt[n - 1]; }
RecordNumber LessOf(const UserScan& scan, RecordNumber n) { return scan.Links[2 * (n - 1)]; }
RecordNumber GreaterOf(const UserScan& scan, RecordNumber n) { return scan.Links[2 * (n - 1) + 1]; }

// Follows the name tree from Root in key order (depth first, a record's
// less side, the record, its greater side), with a stack as deep as the
// path from Root: a link that cannot name a record, or names one beyond
// the file, ends the program; so does one back onto the path (a cycle).
// A record reached a second time by another path is no cycle, but the
// tree is then no search tree; nor is it when two names in key order do
// not strictly ascend. The records reached are noted in `reached`.
bool FollowNameTree(RecordFile& f, UserScan& scan, uint8_t* reached, bool strict) {
  constexpr uint8_t kOnPath = 1, kDone = 2;
  struct Step {
    RecordNumber Record;
    uint8_t Phase;  // 0: its less side next; 1: itself, then its greater side; 2: done
  };
  Step* path = static_cast<Step*>(GetMem((static_cast<size_t>(scan.Records) + 1) * sizeof(Step)));
  int32_t depth = 0;
  bool ordered = true;
  RecordNumber previous = 0;
  auto enter = [&](RecordNumber n) {
    if (!LinkCanNameRecord(f, n)) ReportDamagedTree(f);
    if (n > scan.Records && strict) ReportRecordNotWhole(f, n);
    if (n > scan.Records) {
      scan.TreeUnsure = true;
      depth = 0;
      return;
    }
    if (reached[n] == kOnPath) ReportDamagedTree(f);
    if (reached[n] == kDone) {
      ordered = false;
      return;
    }
    reached[n] = kOnPath;
    path[depth++] = Step{n, 0};
  };
  if (scan.Root != 0) enter(scan.Root);
  while (depth > 0 && !scan.TreeUnsure) {
    Step& top = path[depth - 1];
    RecordNumber n = top.Record;
    if (top.Phase == 0) {
      top.Phase = 1;
      if (LessOf(scan, n) != 0) enter(LessOf(scan, n));
    } else if (top.Phase == 1) {
      top.Phase = 2;
      if (previous != 0 && CompareFields(NameOf(scan, n), NameOf(scan, previous)) != Greater) ordered = false;
      previous = n;
      if (GreaterOf(scan, n) != 0) enter(GreaterOf(scan, n));
    } else {
      reached[n] = kDone;
      --depth;
    }
  }
  FreeMem(path);
  return ordered && !scan.TreeUnsure;
}

// The search tree's names by hash: a slot for every record reached, at
// most half full.
void BuildNameSet(UserScan& scan, const uint8_t* reached) {
  int32_t members = 0;
  for (int32_t n = 1; n <= scan.Records; ++n) members += reached[n] != 0;
  uint32_t slots = 16;
  while (slots < 2u * static_cast<uint32_t>(members) + 2) slots <<= 1;
  scan.Mask = slots - 1;
  scan.NameSet = static_cast<RecordNumber*>(GetMem(slots * sizeof(RecordNumber)));
  for (uint32_t i = 0; i < slots; ++i) scan.NameSet[i] = 0;
  for (RecordNumber n = 1; n <= scan.Records; ++n) {
    if (reached[n] == 0) continue;
    uint32_t at = HashField(NameOf(scan, n)) & scan.Mask;
    while (scan.NameSet[at] != 0) at = (at + 1) & scan.Mask;
    scan.NameSet[at] = n;
  }
}

}  // namespace

CompareResult CompareFields(const uint8_t* a, const uint8_t* b) {
  uint8_t la = FieldLength(a, kFieldCapacity), lb = FieldLength(b, kFieldCapacity);
  uint8_t common = la < lb ? la : lb;
  for (uint8_t i = 1; i <= common; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? Less : Greater;
  if (la == lb) return Equal;
  return la < lb ? Less : Greater;
}

uint32_t HashField(const uint8_t* field) {
  uint32_t n = FieldBytes(field);
  uint64_t h = 1469598103934665603ull;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ (i == 0 ? n - 1 : field[i])) * 1099511628211ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void ScanUserFile(RecordFile& f, int32_t records, uint8_t* batch, UserScan& scan, bool strict,
                  void (*progress)(int32_t read, int32_t records)) {
  scan = UserScan();
  size_t count = records > 0 ? static_cast<size_t>(records) : 0;
  // Arenas for the longest fields; only what the names take is ever used.
  scan.Status = static_cast<uint8_t*>(GetMem(count + 1));
  scan.NameAt = static_cast<uint32_t*>(GetMem((count + 1) * sizeof(uint32_t)));
  scan.Names = static_cast<uint8_t*>(GetMem((count + 1) * kFieldSize));
  scan.Links = static_cast<RecordNumber*>(GetMem((count + 1) * 2 * sizeof(RecordNumber)));
  scan.AliasUser = static_cast<RecordNumber*>(GetMem((count + 1) * sizeof(RecordNumber)));
  scan.AliasAt = static_cast<uint32_t*>(GetMem((count + 1) * sizeof(uint32_t)));
  scan.Aliases = static_cast<uint8_t*>(GetMem((count + 1) * kFieldSize));
  uint32_t names = 0, aliases = 0;
  int32_t at = f.DataOffset;
  for (int32_t remaining = records; remaining > 0;) {
    int32_t n = remaining > kBatchRecords ? kBatchRecords : remaining;
    ReadBlock(f.File, batch, at, static_cast<uint16_t>(n * kUserRecordSize));
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* record = batch + i * kUserRecordSize;
      int32_t index = scan.Records++;
      scan.Status[index] = record[kUserStatus];
      scan.NameAt[index] = Keep(scan.Names, names, record + kUserName);
      scan.Links[2 * index] = GetInt32(record, kLessLink);
      scan.Links[2 * index + 1] = GetInt32(record, kGreaterLink);
      if (record[kUserStatus] != kStatusInUse) {
        ++scan.NotUsers;
      } else if (record[kUserAlias] != 0) {
        scan.AliasUser[scan.Aliased] = index + 1;
        scan.AliasAt[scan.Aliased++] = Keep(scan.Aliases, aliases, record + kUserAlias);
      }
    }
    at += n * kUserRecordSize;
    remaining -= n;
    if (progress != nullptr) progress(scan.Records, records);
  }
  if (scan.Records == 0) return;
  // A file without records gives no walk anything to follow; its tree
  // header is not read.
  TreeHeader header;
  ReadTreeHeader(f, header);
  scan.Root = header.Root;
  uint8_t* reached = static_cast<uint8_t*>(GetMem(count + 1));
  for (size_t i = 0; i <= count; ++i) reached[i] = 0;
  scan.Ordered = FollowNameTree(f, scan, reached, strict);
  if (scan.Ordered) {
    BuildNameSet(scan, reached);
    FreeMem(scan.Links);
    scan.Links = nullptr;
  }
  FreeMem(reached);
}

void FreeUserScan(UserScan& scan) {
  FreeMem(scan.Status);
  FreeMem(scan.NameAt);
  FreeMem(scan.Names);
  FreeMem(scan.Links);
  FreeMem(scan.AliasUser);
  FreeMem(scan.AliasAt);
  FreeMem(scan.Aliases);
  FreeMem(scan.NameSet);
  scan = UserScan();
}

bool NameTreeHolds(const UserScan& scan, const uint8_t* name) {
  if (scan.Ordered) {
    for (uint32_t at = HashField(name) & scan.Mask; scan.NameSet[at] != 0; at = (at + 1) & scan.Mask)
      if (CompareFields(name, NameOf(scan, scan.NameSet[at])) == Equal) return true;
    return false;
  }
  // The walk itself, over the records in memory: the tree was followed
  // whole, so it leads to no record beyond them and has no cycle.
  for (RecordNumber n = scan.Root; n != 0;) {
    CompareResult side = CompareFields(name, NameOf(scan, n));
    if (side == Equal) return true;
    n = side == Less ? LessOf(scan, n) : GreaterOf(scan, n);
  }
  return false;
}
