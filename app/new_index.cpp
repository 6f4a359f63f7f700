// The new ALIAS.SL2 in memory and its one write (new_index.h).
//
// What the inserts of the board's tree leave is known without making
// them. The create leaves one free record; an allocation takes the head
// of the free list, and the one that empties it appends 16 free records
// at once: after k allocations the file holds 1 + 16 * ceil(k / 16)
// records (one for k = 0), records 1..k hold the entries in the order
// they were entered, and records k + 1 onward are free, each naming the
// next and the last naming none, FreeHead naming k + 1. The tree's links
// are those of the insert order (tree/insert_order.h), its Root record 1,
// NodeCount k, Spare as the create zeroed it.
#include "app/new_index.h"

#include <algorithm>

#include "app/user_files.h"
#include "app/user_scan.h"
#include "platform/bytes.h"
#include "platform/runtime.h"
#include "tree/insert_order.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceNewIndex;

namespace {

constexpr int32_t kGrowth = 16;
constexpr int32_t kBatchBytes = 255 * kUserRecordSize;

// The entries: entry i's name field at EntryAt[i] in Fields, its alias
// field right behind it; Set holds i + 1 by a hash of the alias.
struct Entries {
  uint8_t* Fields = nullptr;
  size_t FieldsUsed = 0, FieldsRoom = 0;
  uint32_t* EntryAt = nullptr;
  int32_t Count = 0, Room = 0;
  uint32_t* Set = nullptr;
  uint32_t Mask = 0;
};
Entries entries;

const uint8_t* NameOfEntry(int32_t i) { return entries.Fields + entries.EntryAt[i]; }
const uint8_t* AliasOfEntry(int32_t i) {
  const uint8_t* name = NameOfEntry(i);
  return name + FieldBytes(name);
}

void* Grown(void* old, size_t oldBytes, size_t newBytes) {
  uint8_t* grown = static_cast<uint8_t*>(GetMem(newBytes));
  for (size_t i = 0; i < oldBytes; ++i) grown[i] = static_cast<uint8_t*>(old)[i];
  FreeMem(old);
  return grown;
}

void Rehash(uint32_t slots) {
  FreeMem(entries.Set);
  entries.Set = static_cast<uint32_t*>(GetMem(slots * sizeof(uint32_t)));
  for (uint32_t i = 0; i < slots; ++i) entries.Set[i] = 0;
  entries.Mask = slots - 1;
  for (int32_t i = 0; i < entries.Count; ++i) {
    uint32_t at = HashField(AliasOfEntry(i)) & entries.Mask;
    while (entries.Set[at] != 0) at = (at + 1) & entries.Mask;
    entries.Set[at] = static_cast<uint32_t>(i) + 1;
  }
}

// The slot of an alias equal to `alias`, or of the empty slot where it
// would go.
uint32_t SlotOf(const uint8_t* alias) {
  uint32_t at = HashField(alias) & entries.Mask;
  while (entries.Set[at] != 0 && CompareFields(alias, AliasOfEntry(static_cast<int32_t>(entries.Set[at] - 1))) != Equal)
    at = (at + 1) & entries.Mask;
  return at;
}

// ---- The file's bytes -------------------------------------------------------

struct Image {
  int32_t Entries = 0;
  int32_t Records = 0;
  RecordNumber* Less = nullptr;
  RecordNumber* Greater = nullptr;
};

int32_t RecordsFor(int32_t entriesCount) {
  return entriesCount == 0 ? 1 : 1 + kGrowth * ((entriesCount + kGrowth - 1) / kGrowth);
}

// The header, the tree header and the rest of the header area.
void HeadOf(const Image& image, uint8_t (&head)[kAliasDataOffset]) {
  for (uint8_t& b : head) b = 0;
  PutWord(head, kHeaderMark, kNewFileMark);
  PutWord(head, kHeaderRecordSize, kUserRecordSize);
  PutInt32(head, kHeaderDataOffset, kAliasDataOffset);
  PutInt32(head, kHeaderFreeHead, image.Entries + 1);
  PutInt32(head, kTreeHeaderOffset + kTreeRoot, image.Entries > 0 ? 1 : 0);
  PutLong(head, kTreeHeaderOffset + kTreeNodeCount, static_cast<uint32_t>(image.Entries));
}

// Record r (from 1): an entry with its links, or a free record.
void RecordOf(const Image& image, RecordNumber r, uint8_t (&record)[kUserRecordSize]) {
  for (uint8_t& b : record) b = 0;
  if (r <= image.Entries) {
    PutInt32(record, kLessLink, image.Less[r - 1]);
    PutInt32(record, kGreaterLink, image.Greater[r - 1]);
    const uint8_t* name = NameOfEntry(r - 1);
    const uint8_t* alias = AliasOfEntry(r - 1);
    for (uint32_t i = 0; i < FieldBytes(name); ++i) record[kUserName + i] = name[i];
    for (uint32_t i = 0; i < FieldBytes(alias); ++i) record[kUserAlias + i] = alias[i];
    return;
  }
  record[kPrefixStatus] = kStatusFree;
  PutInt32(record, kPrefixNextFree, r < image.Records ? r + 1 : 0);
}

void FillImage(void* context, int32_t at, uint8_t* into, uint16_t n) {
  const Image& image = *static_cast<const Image*>(context);
  int32_t end = at + n;
  if (at < kAliasDataOffset) {
    uint8_t head[kAliasDataOffset];
    HeadOf(image, head);
    while (at < kAliasDataOffset && at < end) *into++ = head[at++];
  }
  uint8_t record[kUserRecordSize];
  while (at < end) {
    RecordNumber r = (at - kAliasDataOffset) / kUserRecordSize + 1;
    int32_t from = (at - kAliasDataOffset) % kUserRecordSize;
    RecordOf(image, r, record);
    while (from < kUserRecordSize && at < end) {
      *into++ = record[from++];
      ++at;
    }
  }
}

// The entries' indices in ascending alias order: first by the alias's
// first eight characters as a number (zeros behind a shorter one, which
// orders as the board's comparison does wherever those differ), then by
// the comparison itself.
int32_t* SortedByAlias(int32_t count) {
  uint64_t* prefix = static_cast<uint64_t*>(GetMem((static_cast<size_t>(count) + 1) * sizeof(uint64_t)));
  int32_t* sorted = static_cast<int32_t*>(GetMem((static_cast<size_t>(count) + 1) * sizeof(int32_t)));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* alias = AliasOfEntry(i);
    uint32_t length = FieldBytes(alias) - 1;
    uint64_t p = 0;
    for (uint32_t c = 0; c < 8; ++c) p = (p << 8) | (c < length ? alias[1 + c] : 0);
    prefix[i] = p;
    sorted[i] = i;
  }
  std::sort(sorted, sorted + count, [prefix](int32_t a, int32_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    return CompareFields(AliasOfEntry(a), AliasOfEntry(b)) == Less;
  });
  FreeMem(prefix);
  return sorted;
}

void FillEmpty(void* context, int32_t at, uint8_t* into, uint16_t n) {
  FillImage(context, at, into, n);
}

}  // namespace

void BeginNewIndex(int32_t capacity) {
  // Whatever an earlier run in this process left, the run-time gave back.
  entries = Entries();
  entries.Room = capacity > 16 ? capacity : 16;
  entries.EntryAt = static_cast<uint32_t*>(GetMem(static_cast<size_t>(entries.Room) * sizeof(uint32_t)));
  entries.FieldsRoom = static_cast<size_t>(entries.Room) * 2 * kFieldSize;
  entries.Fields = static_cast<uint8_t*>(GetMem(entries.FieldsRoom));
  uint32_t slots = 16;
  while (slots < 2u * static_cast<uint32_t>(entries.Room)) slots <<= 1;
  Rehash(slots);
}

void EndNewIndex() {
  FreeMem(entries.Fields);
  FreeMem(entries.EntryAt);
  FreeMem(entries.Set);
  entries = Entries();
}

bool EnterAlias(const uint8_t* name, const uint8_t* alias) {
  uint32_t slot = SlotOf(alias);
  if (entries.Set[slot] != 0) return false;
  if (entries.Count == entries.Room) {
    size_t room = static_cast<size_t>(entries.Room) * 2;
    entries.EntryAt = static_cast<uint32_t*>(
        Grown(entries.EntryAt, static_cast<size_t>(entries.Room) * sizeof(uint32_t), room * sizeof(uint32_t)));
    entries.Fields = static_cast<uint8_t*>(Grown(entries.Fields, entries.FieldsUsed, room * 2 * kFieldSize));
    entries.FieldsRoom = room * 2 * kFieldSize;
    entries.Room = static_cast<int32_t>(room);
    uint32_t slots = (entries.Mask + 1) * 2;
    Rehash(slots);
    slot = SlotOf(alias);
  }
  int32_t i = entries.Count++;
  entries.EntryAt[i] = static_cast<uint32_t>(entries.FieldsUsed);
  for (const uint8_t* field : {name, alias}) {
    uint32_t n = FieldBytes(field);
    entries.Fields[entries.FieldsUsed++] = static_cast<uint8_t>(n - 1);
    for (uint32_t c = 1; c < n; ++c) entries.Fields[entries.FieldsUsed++] = field[c];
  }
  entries.Set[slot] = static_cast<uint32_t>(i) + 1;
  return true;
}

IndexBytes EmptyIndexBytes() {
  static Image empty = {0, 1, nullptr, nullptr};
  IndexBytes bytes;
  bytes.Size = kAliasDataOffset + kUserRecordSize;
  bytes.Fill = FillEmpty;
  bytes.Context = &empty;
  return bytes;
}

DosCode ReplaceIndex(RecordFile& alias, const IndexBytes& bytes, bool checkedCut) {
  if (checkedCut) {
    DosCode code = DosCutToReplace(alias.File);
    if (code == DosAccessDenied && DosLastRefusal() == Refusal::OtherNames) return code;
    // A cut that fails otherwise is the failure of a write.
    if (code != DosOk) ReportIoError(alias.File, IoWrite, code);
  } else {
    RUNTIME_CHECK(DosSeek(alias.File, 0));
    RUNTIME_CHECK(DosTruncate(alias.File));
  }
  constexpr int32_t kHead = kAliasDataOffset + kUserRecordSize;
  uint8_t* piece = static_cast<uint8_t*>(GetMem(kBatchBytes));
  // The first piece carries the empty index's head in place of its own, so
  // that from the first write on a reader finds the empty index, and the
  // checker an interrupted run, until the last write gives the records
  // their header. Every file given here holds at least that head.
  bool headLast = bytes.Size > kHead;
  int32_t first = bytes.Size > kBatchBytes ? kBatchBytes : bytes.Size;
  bytes.Fill(bytes.Context, 0, piece, static_cast<uint16_t>(first));
  if (headLast) {
    IndexBytes empty = EmptyIndexBytes();
    empty.Fill(empty.Context, 0, piece, kHead);
  }
  WriteBlock(alias.File, piece, 0, static_cast<uint16_t>(first));
  for (int32_t at = first; at < bytes.Size;) {
    uint16_t n = bytes.Size - at > kBatchBytes ? kBatchBytes : static_cast<uint16_t>(bytes.Size - at);
    bytes.Fill(bytes.Context, at, piece, n);
    WriteBlock(alias.File, piece, at, n);
    at += n;
  }
  if (headLast) {
    bytes.Fill(bytes.Context, 0, piece, kHead);
    WriteBlock(alias.File, piece, 0, kHead);
  }
  FreeMem(piece);
  CommitFile(alias);
  return DosOk;
}

DosCode WriteNewIndex(RecordFile& alias) {
  Image image;
  image.Entries = entries.Count;
  image.Records = RecordsFor(entries.Count);
  size_t k = static_cast<size_t>(entries.Count) + 1;
  image.Less = static_cast<RecordNumber*>(GetMem(k * sizeof(RecordNumber)));
  image.Greater = static_cast<RecordNumber*>(GetMem(k * sizeof(RecordNumber)));
  int32_t* sorted = SortedByAlias(entries.Count);
  int32_t* stack = static_cast<int32_t*>(GetMem(k * sizeof(int32_t)));
  LinksOfInsertOrder(sorted, entries.Count, image.Less, image.Greater, stack);
  FreeMem(stack);
  FreeMem(sorted);
  // The set is not wanted any more: the write's memory is the entries'
  // and their links'.
  FreeMem(entries.Set);
  entries.Set = nullptr;
  IndexBytes bytes;
  bytes.Size = kAliasDataOffset + image.Records * kUserRecordSize;
  bytes.Fill = FillImage;
  bytes.Context = &image;
  DosCode code = ReplaceIndex(alias, bytes, true);
  FreeMem(image.Less);
  FreeMem(image.Greater);
  return code;
}
