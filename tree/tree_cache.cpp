// The tree's records in memory while the caller holds the file's header
// lock (see BeginTreeCache in tree.h). Under that lock no node that keeps
// the board's protocol changes the file, so what was read stays what the
// file holds, as a page cache stays valid under its lock. Writes still go
// to the file, each where and when the insert makes it; the cache only
// takes note of them.
//
// Per cached record one entry, packed in an arena and named by its place
// there (1 + its byte position; 0 names none). What a search of the index
// reads comes first, so one cache line mostly holds it:
//   0  OrderLess      the ordered index (below): places of the children
//   4  OrderGreater
//   8  flags: bits 0-4 the key's length L (clamped to its capacity),
//      bit 5 the Less child is cached, bit 6 the Greater child is cached,
//      bit 7 the rest of the record follows
//   9  the key's characters
//   9 + L      Record    the record number
//   13 + L     Less      the place of the Less child when that is cached,
//   17 + L     Greater   else the link as the file holds it (0, or a
//                        record not read yet); likewise Greater
//   then, only for a record an insert wrote under the cache, the record's
//   other bytes (Status, the bytes behind the links, all but the key
//   field) as runs: Status, then pairs (zeros, literal count, literals)
//   ended by the pair 0, 0; the bytes behind the last literal are zero.
// One bit per record number says which records are cached.
//
// Ordered index: a search for key k in an unbalanced tree ends at the
// one open link (empty, or naming a record not yet read) that lies between
// k's in-order neighbours among the records read so far, or at the record
// equal to k; in a sound tree one of the two neighbours is an ancestor of
// the other, and the open link is the descendant's, on k's side. So a
// treap over the cached keys (ordered by the tree's own compare, priority
// from the record number) finds the end of any walk in logarithmic time,
// however deep the file's tree is: a chain costs as little as a balanced
// tree. Records not read yet are read at the point of the walk where the
// file's walk meets them, in the same order.
//
// The index is right only while every cached record's key lies inside the
// interval its place in the tree gives it, and each cached record was
// reached by one link. Each newly read record is checked for both; a link
// to a record already cached, a key out of place, a compare answer other
// than 0, 1 or 2, a link that cannot name a record, or memory that cannot
// be had ends the cache, and the walk is made over the file as without it
// (a damaged tree then gives its reports from the file's walk).
#include "tree/tree_cache.h"

#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"

namespace {

constexpr uint32_t kEntryOrderLess = 0;
constexpr uint32_t kEntryOrderGreater = 4;
constexpr uint32_t kEntryFlags = 8;
constexpr uint32_t kEntryKey = 9;
// Behind the key's characters:
constexpr uint32_t kTailRecord = 0;
constexpr uint32_t kTailLess = 4;
constexpr uint32_t kTailGreater = 8;
constexpr uint32_t kTailSize = 12;
constexpr uint8_t kFlagLength = 0x1F;
constexpr uint8_t kFlagLessCached = 0x20;
constexpr uint8_t kFlagGreaterCached = 0x40;
constexpr uint8_t kFlagImage = 0x80;

constexpr uint32_t kArenaShift = 20;  // 1 MiB per arena chunk
constexpr uint32_t kArenaChunk = 1u << kArenaShift;
constexpr uint32_t kMaxArenaChunks = (1u << (32 - kArenaShift)) - 1;  // places are 32-bit
constexpr uint32_t kBitsShift = 16;                                   // records per bitmap chunk
constexpr uint32_t kBitsChunk = 1u << kBitsShift;
// Deeper than this the treap is not (its expected depth is about
// 3 log2 n); the cache then ends rather than overrun its path.
constexpr int kMaxOrderDepth = 192;
constexpr uint32_t kVisitsBeforeSizeCheck = 1024;
constexpr int kMaxCaches = 4;

using Place = uint32_t;

struct TreeCache {
  RecordFile* File = nullptr;
  int32_t Handle = -1;
  // A single-node board's cache: nothing keeps the board's node out of
  // the file, so every walk checks memory against it (EndStillOpen).
  bool Checked = false;
  uint32_t KeyAt = 0;
  uint8_t KeyCapacity = 0;
  uint16_t RecordSize = 0;
  // The order of the index: the compare of the first walk; a walk with
  // another one ends the cache.
  TreeCompare Compare = nullptr;
  bool HaveHeader = false;
  TreeHeader Header;
  // The entry of the record Header.Root names, once read as the root or
  // stored by the insert that made it the root.
  Place Root = 0;
  Place OrderRoot = 0;
  uint8_t** Arena = nullptr;
  uint32_t ArenaChunks = 0;  // in use
  uint32_t ArenaSlots = 0;   // room in the directory
  uint32_t ArenaUsed = 0;    // bytes used in the last chunk
  uint8_t** Bits = nullptr;
  uint32_t BitsSlots = 0;
  // The last walk's end (the record compared last) and the record the
  // insert stored, for the insert's steps that follow.
  RecordNumber LastRecord = 0;
  Place LastPlace = 0;
  RecordNumber StoredRecord = 0;
  Place StoredPlace = 0;
  // The path of the last index search, where a key between its
  // neighbours is hung; good while Changes is still PathStamp.
  Place Path[kMaxOrderDepth];
  CompareResult Sides[kMaxOrderDepth];
  int PathDepth = 0;
  uint32_t Changes = 0, PathStamp = 1;
  // Whole-record buffers: what the compare sees of a cached record, of a
  // record being placed in the index, and a record as read.
  uint8_t* NodeBuffer = nullptr;
  uint8_t* KeyBuffer = nullptr;
  uint8_t* ReadBuffer = nullptr;
};

TreeCache Caches[kMaxCaches];

void Release(TreeCache& c) {
  for (uint32_t i = 0; i < c.ArenaChunks; ++i) std::free(c.Arena[i]);
  std::free(c.Arena);
  for (uint32_t i = 0; i < c.BitsSlots; ++i) std::free(c.Bits[i]);
  std::free(c.Bits);
  std::free(c.NodeBuffer);
  std::free(c.KeyBuffer);
  std::free(c.ReadBuffer);
  c = TreeCache();
}

TreeCache* Find(const RecordFile& f) {
  for (TreeCache& c : Caches)
    if (c.File == &f) return &c;
  return nullptr;
}

// The cache of f when it may answer: the same open handle, the header
// lock still held. A lock found given back ends it.
TreeCache* Serving(RecordFile& f) {
  TreeCache* c = Find(f);
  if (c == nullptr) return nullptr;
  if (!f.IsOpen || f.LockDepth <= 0 || f.File.Handle != c->Handle || f.RecordSize != c->RecordSize) {
    Release(*c);
    return nullptr;
  }
  return c;
}

bool SameCompare(TreeCache& c, TreeCompare compare) {
  if (c.Compare == nullptr) c.Compare = compare;
  return c.Compare == compare;
}

// Ends the cache; the caller goes on over the file.
bool GiveUp(TreeCache& c) {
  Release(c);
  return false;
}

// Forgets every record and the tree header, keeping the cache: the walks
// read each record again where they meet it. For a checked cache that
// found the file changed by another program.
void Forget(TreeCache& c) {
  for (uint32_t i = 0; i < c.ArenaChunks; ++i) std::free(c.Arena[i]);
  c.ArenaChunks = 0;
  c.ArenaUsed = 0;
  for (uint32_t i = 0; i < c.BitsSlots; ++i) {
    std::free(c.Bits[i]);
    c.Bits[i] = nullptr;
  }
  c.HaveHeader = false;
  c.Root = 0;
  c.OrderRoot = 0;
  c.LastRecord = 0;
  c.LastPlace = 0;
  c.StoredRecord = 0;
  c.StoredPlace = 0;
  c.PathDepth = 0;
  ++c.Changes;
  c.PathStamp = c.Changes - 1;
}

bool SameTreeHeader(const TreeHeader& a, const TreeHeader& b) {
  return a.Root == b.Root && a.NodeCount == b.NodeCount && std::memcmp(a.Spare, b.Spare, sizeof a.Spare) == 0;
}

uint8_t* EntryAt(const TreeCache& c, Place place) {
  uint32_t at = place - 1;
  return c.Arena[at >> kArenaShift] + (at & (kArenaChunk - 1));
}

bool IsCached(const TreeCache& c, RecordNumber n) {
  uint32_t at = static_cast<uint32_t>(n);
  uint32_t chunk = at >> kBitsShift;
  if (chunk >= c.BitsSlots || c.Bits[chunk] == nullptr) return false;
  uint32_t bit = at & (kBitsChunk - 1);
  return (c.Bits[chunk][bit >> 3] >> (bit & 7) & 1) != 0;
}

bool MarkCached(TreeCache& c, RecordNumber n) {
  uint32_t at = static_cast<uint32_t>(n);
  uint32_t chunk = at >> kBitsShift;
  if (chunk >= c.BitsSlots) {
    uint32_t slots = chunk + 1 > 2 * c.BitsSlots ? chunk + 1 : 2 * c.BitsSlots;
    uint8_t** grown = static_cast<uint8_t**>(std::realloc(c.Bits, slots * sizeof(uint8_t*)));
    if (grown == nullptr) return false;
    for (uint32_t i = c.BitsSlots; i < slots; ++i) grown[i] = nullptr;
    c.Bits = grown;
    c.BitsSlots = slots;
  }
  if (c.Bits[chunk] == nullptr) {
    c.Bits[chunk] = static_cast<uint8_t*>(std::calloc(kBitsChunk / 8, 1));
    if (c.Bits[chunk] == nullptr) return false;
  }
  uint32_t bit = at & (kBitsChunk - 1);
  c.Bits[chunk][bit >> 3] = static_cast<uint8_t>(c.Bits[chunk][bit >> 3] | 1u << (bit & 7));
  return true;
}

// Room for an entry of the given size; its place (0 when no memory).
Place TakeArena(TreeCache& c, uint32_t bytes) {
  if (c.ArenaChunks == 0 || c.ArenaUsed + bytes > kArenaChunk) {
    if (c.ArenaChunks == c.ArenaSlots) {
      uint32_t slots = c.ArenaSlots == 0 ? 16 : 2 * c.ArenaSlots;
      if (slots > kMaxArenaChunks) slots = kMaxArenaChunks;
      if (c.ArenaChunks == slots) return 0;
      uint8_t** grown = static_cast<uint8_t**>(std::realloc(c.Arena, slots * sizeof(uint8_t*)));
      if (grown == nullptr) return 0;
      c.Arena = grown;
      c.ArenaSlots = slots;
    }
    uint8_t* chunk = static_cast<uint8_t*>(std::malloc(kArenaChunk));
    if (chunk == nullptr) return 0;
    c.Arena[c.ArenaChunks++] = chunk;
    c.ArenaUsed = 0;
  }
  Place place = ((c.ArenaChunks - 1) << kArenaShift) + c.ArenaUsed + 1;
  c.ArenaUsed += bytes;
  return place;
}

uint8_t KeyLength(const uint8_t* e) { return e[kEntryFlags] & kFlagLength; }
uint8_t* TailOf(uint8_t* e) { return e + kEntryKey + KeyLength(e); }
const uint8_t* TailOf(const uint8_t* e) { return e + kEntryKey + KeyLength(e); }
RecordNumber RecordOf(const uint8_t* e) { return GetInt32(TailOf(e), kTailRecord); }
uint8_t CachedFlag(CompareResult side) { return side == Less ? kFlagLessCached : kFlagGreaterCached; }
bool ChildCached(const uint8_t* e, CompareResult side) { return (e[kEntryFlags] & CachedFlag(side)) != 0; }
uint32_t LinkField(CompareResult side) { return side == Less ? kTailLess : kTailGreater; }
uint32_t LinkValue(const uint8_t* e, CompareResult side) { return GetLong(TailOf(e), LinkField(side)); }

// The link as the file holds it.
RecordNumber LinkOf(const TreeCache& c, const uint8_t* e, CompareResult side) {
  uint32_t value = LinkValue(e, side);
  return ChildCached(e, side) ? RecordOf(EntryAt(c, value)) : static_cast<RecordNumber>(value);
}

Place OrderChild(const uint8_t* e, CompareResult side) {
  return GetLong(e, side == Less ? kEntryOrderLess : kEntryOrderGreater);
}

void SetOrderChild(uint8_t* e, CompareResult side, Place p) {
  PutLong(e, side == Less ? kEntryOrderLess : kEntryOrderGreater, p);
}

// Hangs the cached child at `child` under e's link on that side.
void LinkChild(uint8_t* e, CompareResult side, Place child) {
  PutLong(TailOf(e), LinkField(side), child);
  e[kEntryFlags] = static_cast<uint8_t>(e[kEntryFlags] | CachedFlag(side));
}

// The key field of a cached record in a whole-record buffer, the way the
// compare sees it: the length, the characters, zeros behind them.
const uint8_t* KeyRecord(const TreeCache& c, const uint8_t* e, uint8_t* buffer) {
  uint8_t length = KeyLength(e);
  uint8_t* field = buffer + c.KeyAt;
  field[0] = length;
  std::memcpy(field + 1, e + kEntryKey, length);
  std::memset(field + 1 + length, 0, c.KeyCapacity - length);
  return buffer;
}

uint32_t Priority(Place p) {
  uint32_t x = p * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return x;
}

// Status, the bytes behind the links, less the key field.
uint32_t RestCount(const TreeCache& c) { return 1u + c.RecordSize - (kGreaterLink + 4) - (c.KeyCapacity + 1u); }

// The bytes of a record other than the links and the key field, in their
// order: Status, then from byte 9 on.
void TakeRestBytes(const TreeCache& c, const uint8_t* record, uint8_t* rest) {
  uint32_t n = 0;
  rest[n++] = record[kPrefixStatus];
  for (uint32_t i = kGreaterLink + 4; i < c.RecordSize; ++i) {
    if (i == c.KeyAt) i += c.KeyCapacity + 1u;
    if (i >= c.RecordSize) break;
    rest[n++] = record[i];
  }
}

void PlaceRestBytes(const TreeCache& c, const uint8_t* rest, uint8_t* record) {
  uint32_t n = 0;
  record[kPrefixStatus] = rest[n++];
  for (uint32_t i = kGreaterLink + 4; i < c.RecordSize; ++i) {
    if (i == c.KeyAt) i += c.KeyCapacity + 1u;
    if (i >= c.RecordSize) break;
    record[i] = rest[n++];
  }
}

// Runs of the rest bytes into out (room for 2 * count + 3 bytes); the
// packed size.
uint32_t PackRest(const uint8_t* rest, uint32_t count, uint8_t* out) {
  uint32_t n = 0, i = 1;
  out[n++] = rest[0];
  while (true) {
    uint32_t zeros = 0;
    while (i + zeros < count && rest[i + zeros] == 0 && zeros < 255) ++zeros;
    if (i + zeros == count) break;  // only zeros behind: the end pair says so
    uint32_t literal = 0;
    while (i + zeros + literal < count && rest[i + zeros + literal] != 0 && literal < 255) ++literal;
    out[n++] = static_cast<uint8_t>(zeros);
    out[n++] = static_cast<uint8_t>(literal);
    std::memcpy(out + n, rest + i + zeros, literal);
    n += literal;
    i += zeros + literal;
  }
  out[n++] = 0;
  out[n++] = 0;
  return n;
}

void UnpackRest(const uint8_t* packed, uint32_t count, uint8_t* rest) {
  std::memset(rest, 0, count);
  uint32_t n = 0, i = 1;
  rest[0] = packed[n++];
  while (true) {
    uint8_t zeros = packed[n++], literal = packed[n++];
    if (zeros == 0 && literal == 0) break;
    i += zeros;
    std::memcpy(rest + i, packed + n, literal);
    n += literal;
    i += literal;
  }
}

// A record can be rebuilt from its entry only when its key field is what
// the entry keeps: a length within capacity and zeros behind the text.
bool KeyFieldCanonical(const TreeCache& c, const uint8_t* record) {
  const uint8_t* field = record + c.KeyAt;
  if (field[0] > c.KeyCapacity) return false;
  for (uint32_t i = 1u + field[0]; i <= c.KeyCapacity; ++i)
    if (field[i] != 0) return false;
  return true;
}

// Enters record n (as read, or as an insert wrote it); its place, or 0
// when there is no memory. Not yet linked to a parent nor in the index.
Place AddEntry(TreeCache& c, RecordNumber n, const uint8_t* record, bool withRest) {
  uint8_t length = FieldLength(record + c.KeyAt, c.KeyCapacity);
  uint8_t* packed = nullptr;
  uint32_t packedSize = 0;
  if (withRest && KeyFieldCanonical(c, record)) {
    uint8_t* rest = c.ReadBuffer == record ? c.NodeBuffer : c.ReadBuffer;
    uint32_t count = RestCount(c);
    TakeRestBytes(c, record, rest);
    packed = static_cast<uint8_t*>(std::malloc(2 * count + 3));
    if (packed == nullptr) return 0;
    packedSize = PackRest(rest, count, packed);
  }
  Place place = TakeArena(c, kEntryKey + length + kTailSize + packedSize);
  if (place == 0 || !MarkCached(c, n)) {
    std::free(packed);
    return 0;
  }
  uint8_t* e = EntryAt(c, place);
  PutLong(e, kEntryOrderLess, 0);
  PutLong(e, kEntryOrderGreater, 0);
  e[kEntryFlags] = static_cast<uint8_t>(length | (packed != nullptr ? kFlagImage : 0));
  std::memcpy(e + kEntryKey, record + c.KeyAt + 1, length);
  uint8_t* tail = TailOf(e);
  PutInt32(tail, kTailRecord, n);
  PutInt32(tail, kTailLess, GetInt32(record, kLessLink));
  PutInt32(tail, kTailGreater, GetInt32(record, kGreaterLink));
  if (packed != nullptr) std::memcpy(tail + kTailSize, packed, packedSize);
  std::free(packed);
  return place;
}

// Hangs the entry at `place` in the index's empty child that the path
// (from the index's root) ends at, then rotates it up by its priority.
void HangInOrder(TreeCache& c, Place place, Place* path, CompareResult* sides, int depth) {
  uint8_t* entry = EntryAt(c, place);
  if (depth == 0) {
    c.OrderRoot = place;
  } else {
    SetOrderChild(EntryAt(c, path[depth - 1]), sides[depth - 1], place);
  }
  uint32_t priority = Priority(place);
  while (depth > 0 && priority > Priority(path[depth - 1])) {
    uint8_t* parent = EntryAt(c, path[depth - 1]);
    CompareResult side = sides[depth - 1];
    CompareResult other = side == Less ? Greater : Less;
    SetOrderChild(parent, side, OrderChild(entry, other));
    SetOrderChild(entry, other, path[depth - 1]);
    --depth;
    if (depth == 0) {
      c.OrderRoot = place;
    } else {
      SetOrderChild(EntryAt(c, path[depth - 1]), sides[depth - 1], place);
    }
  }
  ++c.Changes;
}

// The same, finding the path first. False when the key is already there
// or the index grew too deep.
bool OrderInsert(TreeCache& c, Place place) {
  const uint8_t* key = KeyRecord(c, EntryAt(c, place), c.KeyBuffer);
  Place path[kMaxOrderDepth];
  CompareResult sides[kMaxOrderDepth];
  int depth = 0;
  for (Place at = c.OrderRoot; at != 0;) {
    if (depth == kMaxOrderDepth) return false;
    const uint8_t* e = EntryAt(c, at);
    CompareResult side = c.Compare(key, KeyRecord(c, e, c.NodeBuffer));
    if (side != Less && side != Greater) return false;
    path[depth] = at;
    sides[depth] = side;
    ++depth;
    at = OrderChild(e, side);
  }
  HangInOrder(c, place, path, sides, depth);
  return true;
}

// Hangs an entry whose key lies between the neighbours the last index
// search found, along that search's path when the index has not changed
// since.
bool OrderInsertBetweenLastNeighbours(TreeCache& c, Place place) {
  if (c.PathStamp != c.Changes) return OrderInsert(c, place);
  HangInOrder(c, place, c.Path, c.Sides, c.PathDepth);
  return true;
}

// The cached record equal to the key, or the key's in-order neighbours
// among the cached records (0 where there is none). Keeps its path.
struct Neighbours {
  Place Match = 0, Below = 0, Above = 0;
};

bool FindNeighbours(TreeCache& c, const uint8_t* key, Neighbours& nb) {
  int depth = 0;
  for (Place at = c.OrderRoot; at != 0;) {
    if (depth == kMaxOrderDepth) return false;
    const uint8_t* e = EntryAt(c, at);
    // Both children are fetched while this level is compared: the walk
    // waits on memory, not on the compare.
    Place less = OrderChild(e, Less), greater = OrderChild(e, Greater);
    if (less != 0) __builtin_prefetch(EntryAt(c, less));
    if (greater != 0) __builtin_prefetch(EntryAt(c, greater));
    CompareResult side = c.Compare(key, KeyRecord(c, e, c.NodeBuffer));
    if (side == Equal) {
      nb.Match = at;
      c.PathStamp = c.Changes - 1;  // no path to an empty child
      return true;
    }
    if (side == Less) {
      nb.Above = at;
    } else if (side == Greater) {
      nb.Below = at;
    } else {
      return false;
    }
    c.Path[depth] = at;
    c.Sides[depth] = side;
    ++depth;
    at = side == Less ? less : greater;
  }
  c.PathDepth = depth;
  c.PathStamp = c.Changes;
  return true;
}

// The tree header, read from the file at the first walk, and at every
// walk of a checked cache (a header that changed makes it forget all).
bool TakeHeader(TreeCache& c, RecordFile& f, TreeHeader& h) {
  if (c.Checked || !c.HaveHeader) {
    ReadTreeHeader(f, h);  // notes it
    return c.HaveHeader;
  }
  h = c.Header;
  return true;
}

// A checked cache's walk has ended at the link of `at` on `side`, empty
// as memory holds it. The board's node inserts only at such empty links
// and never changes a key, so the answer stands exactly when that record,
// read again from the file, still has the same key and that link empty.
// Otherwise the cache forgets all (false) and the caller walks the file.
// An insert reads the same record again for its link: the write of the
// parent is as fresh as without the cache.
bool EndStillOpen(TreeCache& c, RecordFile& f, Place at, CompareResult side) {
  if (!c.Checked) return true;
  RecordNumber n = RecordOf(EntryAt(c, at));
  ReadRecord(f, n, c.ReadBuffer);
  const uint8_t* e = EntryAt(c, at);
  uint8_t length = FieldLength(c.ReadBuffer + c.KeyAt, c.KeyCapacity);
  bool same = GetInt32(c.ReadBuffer, side == Less ? kLessLink : kGreaterLink) == 0 && length == KeyLength(e) &&
              std::memcmp(c.ReadBuffer + c.KeyAt + 1, e + kEntryKey, length) == 0;
  if (!same) Forget(c);
  return same;
}

// A record met for the first time, under the link `side` of the cached
// entry `from` (0: it is the root), its key bounded by the cached entries
// `below` and `above` (0: unbounded). Read here, where the file's walk
// reads it, then checked and entered. Its place, or 0 when the cache must
// end. betweenLast: the bounds are those of the last index search.
Place ReadNewRecord(TreeCache& c, RecordFile& f, RecordNumber n, Place from, CompareResult side, Place below,
                    Place above, bool betweenLast) {
  if (!LinkCanNameRecord(f, n) || IsCached(c, n)) return 0;
  ReadRecord(f, n, c.ReadBuffer);
  Place place = AddEntry(c, n, c.ReadBuffer, false);
  if (place == 0) return 0;
  const uint8_t* key = KeyRecord(c, EntryAt(c, place), c.KeyBuffer);
  if (below != 0 && c.Compare(key, KeyRecord(c, EntryAt(c, below), c.NodeBuffer)) != Greater) return 0;
  if (above != 0 && c.Compare(key, KeyRecord(c, EntryAt(c, above), c.NodeBuffer)) != Less) return 0;
  if (!(betweenLast ? OrderInsertBetweenLastNeighbours(c, place) : OrderInsert(c, place))) return 0;
  if (from == 0) {
    c.Root = place;
  } else {
    LinkChild(EntryAt(c, from), side, place);
  }
  return place;
}

void NoteEnd(TreeCache& c, Place place) {
  c.LastPlace = place;
  c.LastRecord = place == 0 ? 0 : RecordOf(EntryAt(c, place));
}

}  // namespace

void BeginTreeCache(RecordFile& f, uint32_t keyAt, uint8_t keyCapacity, TreeCacheTrust trust) {
  if (Find(f) != nullptr || !f.IsOpen || f.LockDepth <= 0) return;
  // The key field lies behind the links and inside the record, and its
  // length fits the entry's five bits.
  if (keyCapacity > kFlagLength || keyAt < kGreaterLink + 4 || keyAt + keyCapacity + 1u > f.RecordSize) return;
  TreeCache* c = nullptr;
  for (TreeCache& slot : Caches)
    if (slot.File == nullptr && c == nullptr) c = &slot;
  if (c == nullptr) return;
  c->File = &f;
  c->Handle = f.File.Handle;
  c->Checked = trust == TreeCacheTrust::CheckEachWalk;
  c->KeyAt = keyAt;
  c->KeyCapacity = keyCapacity;
  c->RecordSize = f.RecordSize;
  c->NodeBuffer = static_cast<uint8_t*>(std::calloc(f.RecordSize, 1));
  c->KeyBuffer = static_cast<uint8_t*>(std::calloc(f.RecordSize, 1));
  c->ReadBuffer = static_cast<uint8_t*>(std::calloc(f.RecordSize, 1));
  if (c->NodeBuffer == nullptr || c->KeyBuffer == nullptr || c->ReadBuffer == nullptr) {
    Release(*c);
    return;
  }
  // The allocation of the inserts reads the header and free prefixes the
  // same lock keeps. Without that lock the node allocates too, and the
  // header is read from the file every time.
  if (!c->Checked) BeginHeaderCache(f);
}

void EndTreeCache(RecordFile& f) {
  TreeCache* c = Find(f);
  if (c != nullptr) Release(*c);
  EndHeaderCache(f);
}

bool TreeCacheActive(const RecordFile& f) { return Find(f) != nullptr; }

bool CachedTreeHeader(RecordFile& f, TreeHeader& h) {
  TreeCache* c = Serving(f);
  if (c == nullptr || c->Checked || !c->HaveHeader) return false;
  h = c->Header;
  return true;
}

void NoteTreeHeader(RecordFile& f, const TreeHeader& h, bool fromFile) {
  TreeCache* c = Serving(f);
  if (c == nullptr) return;
  // Another program inserted since (a checked cache reads the header at
  // every walk): what memory holds may miss its records.
  if (c->Checked && fromFile && c->HaveHeader && !SameTreeHeader(h, c->Header)) Forget(*c);
  // Only an insert into the empty tree changes the root, to the record it
  // has just stored and entered as the root.
  if (c->HaveHeader && h.Root != c->Header.Root &&
      !(c->Header.Root == 0 && c->Root != 0 && h.Root == RecordOf(EntryAt(*c, c->Root)))) {
    Release(*c);
    return;
  }
  c->Header = h;
  c->HaveHeader = true;
}

bool CachedLocate(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& last,
                  CompareResult& outcome) {
  TreeCache* cache = Serving(f);
  if (cache == nullptr) return false;
  TreeCache& c = *cache;
  if (!SameCompare(c, compare)) return GiveUp(c);
  TreeHeader h;
  if (!TakeHeader(c, f, h)) return false;
  if (h.Root == 0) {
    NoteEnd(c, 0);
    last = 0;
    outcome = Less;
    return true;
  }
  if (c.Root == 0 && ReadNewRecord(c, f, h.Root, 0, Less, 0, 0, false) == 0) return GiveUp(c);
  Neighbours nb;
  if (!FindNeighbours(c, key, nb)) return GiveUp(c);
  if (nb.Match != 0) {
    NoteEnd(c, nb.Match);
    last = c.LastRecord;
    outcome = Equal;
    return true;
  }
  // Exactly one of the neighbours has its link towards the key open.
  bool belowOpen = nb.Below != 0 && !ChildCached(EntryAt(c, nb.Below), Greater);
  bool aboveOpen = nb.Above != 0 && !ChildCached(EntryAt(c, nb.Above), Less);
  if (belowOpen == aboveOpen) return GiveUp(c);
  Place at = belowOpen ? nb.Below : nb.Above;
  CompareResult side = belowOpen ? Greater : Less;
  Place below = nb.Below, above = nb.Above;
  bool betweenLast = true;
  while (true) {
    RecordNumber next = LinkOf(c, EntryAt(c, at), side);
    if (next == 0) {
      if (!EndStillOpen(c, f, at, side)) return false;
      NoteEnd(c, at);
      last = c.LastRecord;
      outcome = side;
      return true;
    }
    Place n = ReadNewRecord(c, f, next, at, side, below, above, betweenLast);
    if (n == 0) return GiveUp(c);
    betweenLast = false;
    CompareResult r = compare(key, KeyRecord(c, EntryAt(c, n), c.NodeBuffer));
    if (r == Equal) {
      NoteEnd(c, n);
      last = next;
      outcome = Equal;
      return true;
    }
    if (r == Less) {
      above = n;
    } else if (r == Greater) {
      below = n;
    } else {
      return GiveUp(c);
    }
    at = n;
    side = r;
  }
}

bool CachedSearch(RecordFile& f, uint8_t* key, TreeCompare compare, RecordNumber& last, RecordNumber& parent,
                  CompareResult& outcome) {
  TreeCache* cache = Serving(f);
  if (cache == nullptr) return false;
  TreeCache& c = *cache;
  if (!SameCompare(c, compare)) return GiveUp(c);
  c.PathStamp = c.Changes - 1;
  TreeHeader h;
  if (!TakeHeader(c, f, h)) return false;
  RecordNumber current = h.Root, visited = 0, walkParent = 0;
  Place below = 0, above = 0, from = 0, visitedPlace = 0;
  CompareResult walkOutcome = Less, side = Less;
  uint32_t visits = 0;
  int64_t visitLimit = -1;
  while (current != 0) {
    if (!LinkCanNameRecord(f, current)) return GiveUp(c);
    if (++visits > kVisitsBeforeSizeCheck) {
      if (visitLimit < 0) visitLimit = RecordCount(f);
      if (visits > visitLimit) return GiveUp(c);
    }
    bool reached = from == 0 ? c.Root != 0 : ChildCached(EntryAt(c, from), side);
    Place at = 0;
    if (reached) {
      at = from == 0 ? c.Root : LinkValue(EntryAt(c, from), side);
    } else {
      at = ReadNewRecord(c, f, current, from, side, below, above, false);
      if (at == 0) return GiveUp(c);
    }
    const uint8_t* e = EntryAt(c, at);
    walkOutcome = compare(key, KeyRecord(c, e, c.NodeBuffer));
    visited = current;
    visitedPlace = at;
    if (walkOutcome == Less) {
      above = at;
    } else if (walkOutcome == Greater) {
      below = at;
    } else if (walkOutcome != Equal) {
      return GiveUp(c);
    }
    current = walkOutcome == Equal ? 0 : LinkOf(c, e, walkOutcome);
    if (walkOutcome != Equal) walkParent = visited;
    from = at;
    side = walkOutcome;
  }
  if (walkOutcome != Equal && visitedPlace != 0 && !EndStillOpen(c, f, visitedPlace, walkOutcome)) return false;
  NoteEnd(c, visitedPlace);
  last = visited;
  parent = walkParent;
  outcome = walkOutcome;
  if (outcome == Equal && !CachedRecord(f, last, key)) ReadRecord(f, last, key);
  return true;
}

bool CachedRecord(RecordFile& f, RecordNumber n, uint8_t* record) {
  TreeCache* c = Serving(f);
  // A checked cache writes nothing from memory: a record may have changed.
  if (c == nullptr || c->Checked || n == 0 || n != c->LastRecord) return false;
  const uint8_t* e = EntryAt(*c, c->LastPlace);
  if ((e[kEntryFlags] & kFlagImage) == 0) return false;
  uint8_t* rest = c->ReadBuffer == record ? c->NodeBuffer : c->ReadBuffer;
  UnpackRest(TailOf(e) + kTailSize, RestCount(*c), rest);
  PlaceRestBytes(*c, rest, record);
  PutInt32(record, kLessLink, LinkOf(*c, e, Less));
  PutInt32(record, kGreaterLink, LinkOf(*c, e, Greater));
  KeyRecord(*c, e, record);
  return true;
}

void NoteStoredRecord(RecordFile& f, RecordNumber n, const uint8_t* record) {
  TreeCache* c = Serving(f);
  if (c == nullptr) return;
  // A record handed out for a new node must not be one the tree holds.
  Place place = n < 1 || IsCached(*c, n) ? 0 : AddEntry(*c, n, record, true);
  if (place == 0) {
    Release(*c);
    return;
  }
  c->StoredRecord = n;
  c->StoredPlace = place;
}

void NoteLinkedRecord(RecordFile& f, RecordNumber last, CompareResult outcome, RecordNumber n, TreeCompare compare) {
  TreeCache* cache = Serving(f);
  if (cache == nullptr) return;
  TreeCache& c = *cache;
  bool fits = SameCompare(c, compare) && n == c.StoredRecord && last == c.LastRecord &&
              (last != 0 || (c.HaveHeader && c.Header.Root == 0));
  if (fits && last != 0) {
    // The new key lies between the neighbours of the locate that found
    // `last`, so it hangs where that search ended.
    uint8_t* parent = EntryAt(c, c.LastPlace);
    fits = !ChildCached(parent, outcome) && LinkValue(parent, outcome) == 0 &&
           OrderInsertBetweenLastNeighbours(c, c.StoredPlace);
    if (fits) LinkChild(parent, outcome, c.StoredPlace);
  } else if (fits) {
    fits = OrderInsert(c, c.StoredPlace);
    if (fits) c.Root = c.StoredPlace;
  }
  c.StoredRecord = 0;
  if (!fits) Release(c);
}
