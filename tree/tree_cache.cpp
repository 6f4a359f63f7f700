// The tree's records in memory while the caller holds the file's header
// lock (BeginTreeCache in tree.h). Under that lock no node that keeps the
// board's protocol changes the file, so what was read stays what the file
// holds, as a page cache stays valid under its lock. The walks and every
// transfer stay in tree.cpp; this file only answers from what it was told.
//
// Per record held, one Node: its links as the file holds them, which of
// them lead to records held too, and for a record an insert wrote under
// the header lock, the rest of the record as written (KeepWritten), so it
// can be written back whole as a parent without being read. The nodes
// sit in a map ordered by the tree's own compare of their keys; a vector
// by record number finds them from a link.
//
// The map is what makes a chain cheap. A walk for key k in an unbalanced
// tree leaves the records held through the one link between k's in-order
// neighbours among them (in a sound tree one neighbour is the other's
// ancestor, and the open link is the descendant's, on k's side), or ends
// at the record equal to k. So one search of the map finds where the
// walk over the file would leave memory, however deep the file's tree is.
//
// That holds only while every record held lies in the interval its place
// gives its key: a record is entered only when, in the map's order, it
// sits right beside the record it hangs under, on the side it hangs.
// Anything else (a key out of place, a compare answer other than 0, 1 or
// 2, a walk with another compare, a record handed out while held) ends the
// cache, and the walks go on over the file as without it: a damaged
// tree's reports come from there.
#include "tree/tree_cache.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/runtime.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceTree;

namespace {

constexpr int kMaxCaches = 4;
constexpr uint32_t kMaxKeyField = 32;  // a length byte and up to 31 characters

// The containers cannot be told of a failed allocation without exceptions:
// memory the host cannot give is the run-time's memory stop (run-time
// error 203), as for GetMem.
void* TakeMemory(size_t bytes) {
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) RuntimeStop(203, kSourceId, __LINE__);
  return memory;
}

template <typename T>
struct CacheAllocator {
  using value_type = T;
  CacheAllocator() = default;
  template <typename U>
  CacheAllocator(const CacheAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(TakeMemory(n * sizeof(T))); }
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(const CacheAllocator&, const CacheAllocator&) { return true; }
};

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};

// A key field as the compare sees it: the length (clamped to the
// capacity), the characters, zeros behind them.
struct KeyField {
  uint8_t Bytes[kMaxKeyField] = {};
};

// Links, Held: by side, 0 Less and 1 Greater.
struct Node {
  RecordNumber Number = 0;
  RecordNumber Link[2] = {};
  bool Held[2] = {};
  uint16_t WrittenSize = 0;
  std::unique_ptr<uint8_t[], FreeBytes> Written;
};

int SideIndex(CompareResult side) { return side == Less ? 0 : 1; }

struct TreeCache;

// The map's order: the tree's compare over whole-record buffers holding
// the key field where the tree has it. A bare pointer is a walk's key, a
// whole record, which the map's search compares as the key.
struct KeyOrder {
  using is_transparent = void;
  TreeCache* Cache;
  bool operator()(const KeyField& a, const KeyField& b) const;
  bool operator()(const KeyField& a, const uint8_t* key) const;
};

using Index = std::map<KeyField, Node, KeyOrder, CacheAllocator<std::pair<const KeyField, Node>>>;
using ByteBuffer = std::vector<uint8_t, CacheAllocator<uint8_t>>;

// Never copied or moved: the map's order points back at it.
struct TreeCache {
  RecordFile* File = nullptr;
  int32_t Handle = -1;
  uint16_t RecordSize = 0;
  // A single-node board's cache: nothing keeps the board's node out of the
  // file, so every walk checks memory against it.
  bool Checked = false;
  uint32_t KeyAt = 0;
  uint8_t KeyCapacity = 0;
  // The order of the map: the compare of the first walk.
  TreeCompare Compare = nullptr;
  bool OddAnswer = false;
  bool HaveHeader = false;
  TreeHeader Header;
  Index Nodes{KeyOrder{this}};
  std::vector<Index::iterator, CacheAllocator<Index::iterator>> ByNumber;
  ByteBuffer KeyRecord, NodeRecord;  // zeros but for the key field
};

TreeCache Caches[kMaxCaches];

CompareResult CompareWith(TreeCache& c, const uint8_t* key, const KeyField& node) {
  std::memcpy(c.NodeRecord.data() + c.KeyAt, node.Bytes, c.KeyCapacity + 1u);
  CompareResult r = c.Compare(key, c.NodeRecord.data());
  if (r != Less && r != Equal && r != Greater) c.OddAnswer = true;
  return r;
}

bool KeyOrder::operator()(const KeyField& a, const KeyField& b) const {
  std::memcpy(Cache->KeyRecord.data() + Cache->KeyAt, a.Bytes, Cache->KeyCapacity + 1u);
  return CompareWith(*Cache, Cache->KeyRecord.data(), b) == Less;
}
bool KeyOrder::operator()(const KeyField& a, const uint8_t* key) const {
  return CompareWith(*Cache, key, a) == Greater;
}

KeyField KeyOf(const TreeCache& c, const uint8_t* record) {
  KeyField k;
  uint8_t length = FieldLength(record + c.KeyAt, c.KeyCapacity);
  k.Bytes[0] = length;
  std::memcpy(k.Bytes + 1, record + c.KeyAt + 1, length);
  return k;
}

// Every record and the header forgotten; the walks read them again where
// they meet them.
void Forget(TreeCache& c) {
  c.Nodes.clear();
  decltype(c.ByNumber)().swap(c.ByNumber);
  c.HaveHeader = false;
}

void Release(TreeCache& c) {
  Forget(c);
  ByteBuffer().swap(c.KeyRecord);
  ByteBuffer().swap(c.NodeRecord);
  c.File = nullptr;
  c.Handle = -1;
  c.Compare = nullptr;
  c.OddAnswer = false;
}

TreeCache* Find(const RecordFile& f) {
  for (TreeCache& c : Caches)
    if (c.File == &f) return &c;
  return nullptr;
}

// The cache of f when it may answer: the same open handle, the header lock
// still held. A lock found given back ends it.
TreeCache* Serving(const RecordFile& f) {
  TreeCache* c = Find(f);
  if (c == nullptr) return nullptr;
  if (!f.IsOpen || f.LockDepth <= 0 || f.File.Handle != c->Handle || f.RecordSize != c->RecordSize) {
    Release(*c);
    return nullptr;
  }
  return c;
}

// The cache of f for a walk with this compare; another compare ends it.
TreeCache* ServingWith(const RecordFile& f, TreeCompare compare) {
  TreeCache* c = Serving(f);
  if (c == nullptr) return nullptr;
  if (c->Compare == nullptr) c->Compare = compare;
  if (c->Compare == compare) return c;
  Release(*c);
  return nullptr;
}

Index::iterator Held(TreeCache& c, RecordNumber n) {
  if (n < 1 || static_cast<uint32_t>(n) >= c.ByNumber.size()) return c.Nodes.end();
  return c.ByNumber[static_cast<uint32_t>(n)];
}

// A record this run wrote is kept as its bytes outside the key field (the
// node holds the key), trailing zeros dropped: those before the field,
// then those behind it. A key field other than the node's (a length above
// the capacity, bytes behind the text) keeps nothing, and the record is
// read back from the file when it is wanted.
void KeepWritten(const TreeCache& c, const KeyField& key, const uint8_t* record, Node& node) {
  uint32_t field = c.KeyCapacity + 1u;
  if (std::memcmp(record + c.KeyAt, key.Bytes, field) != 0) return;
  uint32_t size = c.RecordSize - field;
  while (size > 0 && record[size - 1 < c.KeyAt ? size - 1 : size - 1 + field] == 0) --size;
  uint32_t before = size < c.KeyAt ? size : c.KeyAt;
  node.Written.reset(static_cast<uint8_t*>(TakeMemory(size)));
  std::memcpy(node.Written.get(), record, before);
  std::memcpy(node.Written.get() + before, record + c.KeyAt + field, size - before);
  node.WrittenSize = static_cast<uint16_t>(size);
}

void PlaceWritten(const TreeCache& c, const KeyField& key, const Node& node, uint8_t* record) {
  uint32_t field = c.KeyCapacity + 1u;
  uint32_t before = node.WrittenSize < c.KeyAt ? node.WrittenSize : c.KeyAt;
  std::memset(record, 0, c.RecordSize);
  std::memcpy(record, node.Written.get(), before);
  std::memcpy(record + c.KeyAt + field, node.Written.get() + before, node.WrittenSize - before);
  std::memcpy(record + c.KeyAt, key.Bytes, field);
}

// Enters record n under the link on `side` of `from` (0: as the Root),
// where that link holds `link` in memory; written: an insert wrote it.
// False when it does not fit a sound tree.
bool Enter(TreeCache& c, RecordNumber n, const uint8_t* record, RecordNumber from, CompareResult side,
           RecordNumber link, bool written) {
  if (n < 1 || Held(c, n) != c.Nodes.end()) return false;
  Index::iterator parent = c.Nodes.end();
  int s = SideIndex(side);
  if (from != 0) {
    parent = Held(c, from);
    if (parent == c.Nodes.end() || parent->second.Held[s] || parent->second.Link[s] != link) return false;
  } else if (!c.Nodes.empty()) {
    return false;
  }
  Node node;
  node.Number = n;
  node.Link[0] = GetInt32(record, kLessLink);
  node.Link[1] = GetInt32(record, kGreaterLink);
  KeyField key = KeyOf(c, record);
  // A single-node board's cache writes nothing back from memory: the node
  // may have changed the record since.
  if (written && !c.Checked) KeepWritten(c, key, record, node);
  size_t before = c.Nodes.size();
  Index::iterator hint = parent == c.Nodes.end() || side == Less ? parent : std::next(parent);
  Index::iterator at = c.Nodes.emplace_hint(hint, key, std::move(node));
  if (c.OddAnswer || c.Nodes.size() == before) return false;
  if (parent != c.Nodes.end()) {
    if ((side == Less ? std::next(at) : std::prev(at)) != parent) return false;
    parent->second.Link[s] = n;
    parent->second.Held[s] = true;
  }
  if (c.ByNumber.size() <= static_cast<uint32_t>(n)) c.ByNumber.resize(static_cast<uint32_t>(n) + 1u, c.Nodes.end());
  c.ByNumber[static_cast<uint32_t>(n)] = at;
  return true;
}

bool SameTreeHeader(const TreeHeader& a, const TreeHeader& b) {
  return a.Root == b.Root && a.NodeCount == b.NodeCount && std::memcmp(a.Spare, b.Spare, sizeof a.Spare) == 0;
}

}  // namespace

void BeginTreeCache(RecordFile& f, uint32_t keyAt, uint8_t keyCapacity, TreeCacheTrust trust) {
  if (Serving(f) != nullptr || !f.IsOpen || f.LockDepth <= 0) return;
  // The key field lies behind the links and inside the record.
  if (keyCapacity + 1u > kMaxKeyField || keyAt < kGreaterLink + 4 || keyAt + keyCapacity + 1u > f.RecordSize) return;
  TreeCache* c = nullptr;
  for (TreeCache& slot : Caches)
    if (slot.File == nullptr && c == nullptr) c = &slot;
  if (c == nullptr) return;
  c->File = &f;
  c->Handle = f.File.Handle;
  c->RecordSize = f.RecordSize;
  c->Checked = trust == TreeCacheTrust::CheckEachWalk;
  c->KeyAt = keyAt;
  c->KeyCapacity = keyCapacity;
  c->KeyRecord.assign(f.RecordSize, 0);
  c->NodeRecord.assign(f.RecordSize, 0);
  // The inserts' allocations read the header and free prefixes the same
  // lock keeps. Without that lock the node allocates too, and the header
  // is read from the file every time.
  if (!c->Checked) BeginHeaderCache(f);
}

void EndTreeCache(RecordFile& f) {
  TreeCache* c = Find(f);
  if (c != nullptr) Release(*c);
  EndHeaderCache(f);
}

bool TreeCacheActive(const RecordFile& f) { return Find(f) != nullptr; }

bool CachedTreeHeader(const RecordFile& f, TreeHeader& h) {
  TreeCache* c = Serving(f);
  if (c == nullptr || c->Checked || !c->HaveHeader) return false;
  h = c->Header;
  return true;
}

void NoteTreeHeader(RecordFile& f, const TreeHeader& h, bool read) {
  TreeCache* c = Serving(f);
  if (c == nullptr) return;
  if (c->HaveHeader && !SameTreeHeader(h, c->Header)) {
    // Another program inserted since: memory may miss its records.
    if (c->Checked && read) {
      Forget(*c);
    } else if (h.Root != c->Header.Root) {
      // Only an insert into the empty tree changes the Root, and its note
      // came first.
      Release(*c);
      return;
    }
  }
  c->Header = h;
  c->HaveHeader = true;
}

bool CachedWalkEnd(RecordFile& f, const uint8_t* key, TreeCompare compare, RecordNumber& at,
                   CompareResult& side) {
  TreeCache* c = ServingWith(f, compare);
  if (c == nullptr || c->Nodes.empty()) return false;
  // above: the first key held that is not below the key.
  Index::iterator above = c->Nodes.lower_bound(key);
  CompareResult r = above == c->Nodes.end() ? Less : CompareWith(*c, key, above->first);
  if (c->OddAnswer || r == Greater) {
    Release(*c);
    return false;
  }
  if (r == Equal) {
    at = above->second.Number;
    side = Equal;
    return true;
  }
  // Exactly one of the key's neighbours has its link towards the key open.
  bool aboveOpen = above != c->Nodes.end() && !above->second.Held[0];
  bool belowOpen = above != c->Nodes.begin() && !std::prev(above)->second.Held[1];
  if (aboveOpen == belowOpen) {
    Release(*c);
    return false;
  }
  at = (aboveOpen ? above : std::prev(above))->second.Number;
  side = aboveOpen ? Less : Greater;
  return true;
}

bool CachedRecord(RecordFile& f, RecordNumber n, bool whole, uint8_t* record) {
  TreeCache* c = Serving(f);
  if (c == nullptr) return false;
  Index::iterator at = Held(*c, n);
  if (at == c->Nodes.end()) return false;
  const Node& node = at->second;
  if (whole) {
    if (!node.Written) return false;
    PlaceWritten(*c, at->first, node, record);
  } else {
    std::memcpy(record + c->KeyAt, at->first.Bytes, c->KeyCapacity + 1u);
  }
  PutInt32(record, kLessLink, node.Link[0]);
  PutInt32(record, kGreaterLink, node.Link[1]);
  return true;
}

void NoteRecordRead(RecordFile& f, TreeCompare compare, RecordNumber from, CompareResult side, RecordNumber n,
                    const uint8_t* record) {
  TreeCache* c = ServingWith(f, compare);
  if (c == nullptr) return;
  bool root = from == 0 && c->HaveHeader && c->Header.Root == n;
  if ((from == 0 && !root) || !Enter(*c, n, record, from, side, n, false)) Release(*c);
}

void NoteRecordStored(RecordFile& f, TreeCompare compare, RecordNumber n, const uint8_t* record,
                      RecordNumber last, CompareResult side) {
  TreeCache* c = ServingWith(f, compare);
  if (c == nullptr) return;
  bool root = last == 0 && c->HaveHeader && c->Header.Root == 0;
  if ((last == 0 && !root) || !Enter(*c, n, record, last, side, 0, true)) {
    Release(*c);
    return;
  }
  if (root) c->Header.Root = n;
}

bool EndsReadAgain(const RecordFile& f) {
  TreeCache* c = Serving(f);
  return c != nullptr && c->Checked;
}

bool EndStillOpen(RecordFile& f, RecordNumber n, CompareResult side, const uint8_t* record) {
  TreeCache* c = Serving(f);
  if (c == nullptr) return true;
  Index::iterator at = Held(*c, n);
  KeyField now = KeyOf(*c, record);
  bool same = at != c->Nodes.end() && GetInt32(record, side == Less ? kLessLink : kGreaterLink) == 0 &&
              std::memcmp(now.Bytes, at->first.Bytes, c->KeyCapacity + 1u) == 0;
  if (!same) Forget(*c);
  return same;
}
