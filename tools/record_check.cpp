// The checks of aliasidx-check over the bytes of one record file; see
// record_check.h. Walks with explicit stacks and marks, so no file, however
// damaged, makes it recurse deeply, loop or read outside the bytes.
#include "tools/record_check.h"

#include <algorithm>
#include <cstdio>

#include "platform/bytes.h"
#include "tools/layout.h"

namespace {

// The report of the check under way.
RecordCheck* Report = nullptr;

void Fault(const std::string& text) {
  if (++Report->Faults <= kReportLineCap) Report->Lines.push_back("fault: " + text);
}

void Warning(const std::string& text) {
  if (++Report->Warnings <= kReportLineCap) Report->Lines.push_back("warning: " + text);
}

void Interrupted(const std::string& text) {
  if (++Report->Interrupted <= kReportLineCap) Report->Lines.push_back("interrupted: " + text);
}

std::string Num(int64_t v) { return std::to_string(v); }

struct RecordView {
  const uint8_t* Data = nullptr;
  uint32_t RecordSize = 0;
  uint32_t DataOffset = 0;
  int32_t Count = 0;
  uint32_t KeyAt = 17;
  const uint8_t* Record(int32_t n) const {
    return Data + DataOffset + static_cast<uint64_t>(n - 1) * RecordSize;
  }
  bool InRange(int32_t n) const { return n >= 1 && n <= Count; }
  uint32_t KeyLength(int32_t n) const { return std::min<uint32_t>(Record(n)[KeyAt], FieldChars); }
  // The board's string order over two keys: unsigned bytes, then shorter first.
  int Compare(int32_t a, int32_t b) const {
    uint32_t la = KeyLength(a), lb = KeyLength(b);
    const uint8_t* ka = Record(a) + KeyAt + 1;
    const uint8_t* kb = Record(b) + KeyAt + 1;
    for (uint32_t i = 0; i < std::min(la, lb); ++i)
      if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
    return la == lb ? 0 : (la < lb ? -1 : 1);
  }
  std::string KeyText(int32_t n) const { return QuotedText(Record(n) + KeyAt + 1, KeyLength(n)); }
  std::string Range() const { return Count > 0 ? "outside records 1.." + Num(Count) : "but the file has no records"; }
};

// Walks the free list from FreeHead; gives the number of free records on
// it. A first record already marked in use that no tree reaches (inTree)
// is an allocation under way: it is reported as such and the walk goes on
// from its NextFree, which the allocation leaves as it was.
int32_t CheckFreeList(const RecordView& v, int32_t freeHead, const std::vector<uint8_t>& inTree) {
  std::vector<uint8_t> seen(static_cast<size_t>(v.Count) + 1, 0);
  int32_t count = 0;
  int32_t at = freeHead;
  // The record whose NextFree names `at`, 0 for FreeHead; its text is
  // built only for a fault line.
  int32_t previous = 0;
  auto from = [&] { return previous == 0 ? std::string("FreeHead") : "NextFree of record " + Num(previous); };
  if (v.InRange(at) && v.Record(at)[0] == 0 && !inTree[static_cast<size_t>(at)]) {
    Interrupted("FreeHead names record " + Num(at) +
                ", already marked in use and in no tree: an allocation had taken it, not yet written the header");
    seen[static_cast<size_t>(at)] = 1;
    previous = at;
    at = GetInt32(v.Record(at), 2);
  }
  while (at != 0) {
    if (!v.InRange(at)) {
      Fault("free list: " + from() + " names record " + Num(at) + ", " + v.Range());
      break;
    }
    if (seen[static_cast<size_t>(at)]) {
      Fault("free list: " + from() + " names record " + Num(at) + " again: the list has a cycle");
      break;
    }
    seen[static_cast<size_t>(at)] = 1;
    const uint8_t* r = v.Record(at);
    if (r[0] != FreeStatus) {
      Fault("free list: " + from() + " names record " + Num(at) + ", whose Status is " + Num(r[0]) +
            ", not 255 (a record in use)");
      break;
    }
    ++count;
    previous = at;
    at = GetInt32(r, 2);
  }
  return count;
}

struct Frame {
  int32_t Record;
  int32_t Low;     // nearest-bound ancestor the node must sort after, 0 none
  int32_t High;    // nearest-bound ancestor the node must sort before, 0 none
  int32_t Parent;  // the record whose link names it, 0 for Root
  bool Greater;    // that link is the parent's GreaterLink
};

// Where a frame's record was named, for a fault line: built only then.
std::string From(const Frame& f) {
  if (f.Parent == 0) return "Root";
  return (f.Greater ? "GreaterLink of record " : "LessLink of record ") + Num(f.Parent);
}

// Walks the tree from Root with an explicit stack, so a chain of any depth
// is fine; gives the number of distinct records reached.
int32_t CheckTree(const RecordView& v, int32_t root, std::vector<int32_t>& reached) {
  std::vector<uint8_t> seen(static_cast<size_t>(v.Count) + 1, 0);
  std::vector<Frame> stack;
  // Room for every record at once: the walks run in a loop of the fuzz
  // harness, where growing these vectors cost more than the walk.
  stack.reserve(static_cast<size_t>(v.Count) + 1);
  reached.reserve(static_cast<size_t>(v.Count));
  int32_t count = 0;
  if (root != 0) stack.push_back({root, 0, 0, 0, false});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    int32_t n = f.Record;
    if (!v.InRange(n)) {
      Fault("tree: " + From(f) + " names record " + Num(n) + ", " + v.Range());
      continue;
    }
    if (seen[static_cast<size_t>(n)]) {
      Fault("tree: " + From(f) + " names record " + Num(n) + ", which is already in the tree");
      continue;
    }
    seen[static_cast<size_t>(n)] = 1;
    ++count;
    reached.push_back(n);
    const uint8_t* r = v.Record(n);
    if (r[0] != 0) Fault("tree: record " + Num(n) + " is in the tree but its Status is " + Num(r[0]) + ", not 0");
    if (r[v.KeyAt] > FieldChars)
      Warning("tree: record " + Num(n) + " has a key length byte of " + Num(r[v.KeyAt]) + ", taken as 25");
    if (f.Low != 0 && v.Compare(n, f.Low) <= 0)
      Fault("tree: record " + Num(n) + " " + v.KeyText(n) + " lies on the GreaterLink side of record " +
            Num(f.Low) + " " + v.KeyText(f.Low) + " but does not sort after it");
    if (f.High != 0 && v.Compare(n, f.High) >= 0)
      Fault("tree: record " + Num(n) + " " + v.KeyText(n) + " lies on the LessLink side of record " +
            Num(f.High) + " " + v.KeyText(f.High) + " but does not sort before it");
    // The tighter bound is kept, so a node is held to every ancestor even
    // when one of them is itself out of place.
    int32_t high = (f.High == 0 || v.Compare(n, f.High) < 0) ? n : f.High;
    int32_t low = (f.Low == 0 || v.Compare(n, f.Low) > 0) ? n : f.Low;
    int32_t lessLink = GetInt32(r, 1), greaterLink = GetInt32(r, 5);
    if (greaterLink != 0) stack.push_back({greaterLink, low, f.High, n, true});
    if (lessLink != 0) stack.push_back({lessLink, f.Low, high, n, false});
  }
  return count;
}

// ---- What a run refuses ----

// The name tree as a run follows it before the create, over 256-byte
// records from dataOffset (within the file): "" when every link of every
// record reached from Root names nothing (0) or a record wholly in the
// file, and none leads back onto its own path; else which link does not.
// Each record is walked once: a second path to a record already walked is
// no cycle, and a file of shared branches costs no more than its records.
std::string NameTreeRefusal(const uint8_t* p, uint64_t size, uint32_t dataOffset) {
  const int32_t count = static_cast<int32_t>((size - dataOffset) / UserRecordSize);
  auto record = [&](int32_t n) { return p + dataOffset + static_cast<uint64_t>(n - 1) * UserRecordSize; };
  auto range = [&] {
    return count > 0 ? "outside records 1.." + Num(count) : std::string("but the file has no records");
  };
  // Not looked at yet, on the path from Root to the record being walked,
  // or walked with all below it.
  enum : uint8_t { Unseen, OnPath, Walked };
  std::vector<uint8_t> state(static_cast<size_t>(count) + 1, Unseen);
  // A record on the path, and how many of its two links were followed.
  struct Step {
    int32_t Record;
    uint8_t Links;
  };
  std::vector<Step> path;
  // A record's end beyond 2^31 - 1 lies beyond a file the run reads too:
  // being in range is being wholly in the file.
  auto follow = [&](int32_t n, const std::string& from) -> std::string {
    if (n == 0) return "";
    if (n < 0 || n > count) return from + " names record " + Num(n) + ", " + range();
    if (state[static_cast<size_t>(n)] == OnPath)
      return from + " names record " + Num(n) + ", which lies on the path from Root to it: the links form a cycle";
    if (state[static_cast<size_t>(n)] == Unseen) {
      state[static_cast<size_t>(n)] = OnPath;
      path.push_back({n, 0});
    }
    return "";
  };
  std::string refused = follow(GetInt32(p, RootAt), "Root");
  while (refused.empty() && !path.empty()) {
    Step& step = path.back();
    if (step.Links == 2) {
      state[static_cast<size_t>(step.Record)] = Walked;
      path.pop_back();
      continue;
    }
    int32_t n = step.Record;
    bool greater = step.Links++ == 1;
    int32_t link = GetInt32(record(n), greater ? GreaterLinkAt : LessLinkAt);
    refused = follow(link, (greater ? "GreaterLink of record " : "LessLink of record ") + Num(n));
  }
  if (refused.empty()) return "";
  return "its tree is damaged (links form a cycle or lead outside the file): " + refused;
}

}  // namespace

std::string UserFileRefusal(const std::vector<uint8_t>& bytes, uint64_t size) {
  if (size < HeaderSize || bytes.size() < HeaderSize) return "is shorter than its records say (cut short or damaged)";
  const uint8_t* p = bytes.data();
  uint32_t recordSize = GetWord(p, 2);
  int32_t dataOffset = GetInt32(p, 4);
  if (recordSize < PrefixEnd || dataOffset < static_cast<int32_t>(HeaderSize))
    return "its header is not a record file's (record size " + Num(recordSize) + ", records from byte " +
           Num(dataOffset) + "); restore it from a backup";
  if (recordSize != UserRecordSize)
    return "is not laid out as the board's user file: record size " + Num(recordSize) + ", expected 256";
  if (size > LargestRecordFile)
    return "is " + Num(static_cast<int64_t>(size)) +
           " bytes, beyond what 32-bit record offsets reach: a run stops at its size (run-time error 031)";
  if (static_cast<uint64_t>(dataOffset) > size)
    return "is not laid out as the board's user file: records begin at byte " + Num(dataOffset) +
           ", beyond the end of the file";
  if (bytes.size() < size) return "is shorter than its records say (cut short or damaged)";
  return NameTreeRefusal(p, size, static_cast<uint32_t>(dataOffset));
}

std::string QuotedText(const uint8_t* text, uint32_t length) {
  std::string quoted = "\"";
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] >= 0x20 && text[i] < 0x7F && text[i] != '"' && text[i] != '\\') {
      quoted += static_cast<char>(text[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", text[i]);
      quoted += hex;
    }
  }
  return quoted + "\"";
}

RecordCheck CheckRecordFile(const std::vector<uint8_t>& bytes, uint64_t size, uint32_t keyAt) {
  RecordCheck check;
  Report = &check;
  if (size > LargestRecordFile) {
    Fault("header: the file is " + Num(static_cast<int64_t>(size)) + " bytes, beyond what 32-bit record offsets reach");
  } else if (size == 0 && bytes.empty()) {
    Interrupted("the file is empty: a run had just created or cut it");
  } else if (size < HeaderSize || bytes.size() < size) {
    Fault("header: the file is " + Num(static_cast<int64_t>(size)) + " bytes, shorter than the 12-byte header");
  } else {
    const uint8_t* p = bytes.data();
    uint16_t mark = GetWord(p, 0);
    uint32_t recordSize = GetWord(p, 2);
    int32_t dataOffset = GetInt32(p, 4);
    int32_t freeHead = GetInt32(p, 8);
    if (mark != 10) Warning("header: Mark is " + Num(mark) + ", not 10");
    bool sane = true;
    if (recordSize < keyAt + KeyFieldSize) {
      Fault("header: RecordSize " + Num(recordSize) + " cannot hold the links and the key field at bytes " +
            Num(keyAt) + ".." + Num(keyAt + KeyFieldSize - 1));
      sane = false;
    }
    if (dataOffset < static_cast<int32_t>(TreeHeaderEnd)) {
      Fault("header: DataOffset " + Num(dataOffset) + " leaves no room for the tree header at bytes 12..23");
      sane = false;
    } else if (static_cast<uint64_t>(dataOffset) > size) {
      if (sane && freeHead == 0 && std::all_of(p + HeaderSize, p + size, [](uint8_t b) { return b == 0; })) {
        Interrupted("the header area ends at byte " + Num(static_cast<int64_t>(size)) + ", short of DataOffset " +
                    Num(dataOffset) + ": a run had written the header of a new file, not yet what follows");
      } else {
        Fault("header: DataOffset " + Num(dataOffset) + " lies beyond the end of the file (" +
              Num(static_cast<int64_t>(size)) + " bytes)");
      }
      sane = false;
    }
    if (sane) {
      RecordView v;
      v.Data = p;
      v.RecordSize = recordSize;
      v.DataOffset = static_cast<uint32_t>(dataOffset);
      v.KeyAt = keyAt;
      uint64_t body = size - static_cast<uint64_t>(dataOffset);
      v.Count = static_cast<int32_t>(body / recordSize);
      check.Records = v.Count;
      if (body % recordSize != 0)
        Warning("the last " + Num(static_cast<int64_t>(body % recordSize)) +
                " bytes are a partial record, which the record count ignores");
      // The tree is walked first, silently, for what it reaches; its lines
      // come after the free list's.
      {
        std::vector<int32_t> reached;
        RecordCheck quiet;
        RecordCheck* outer = Report;
        Report = &quiet;
        CheckTree(v, GetInt32(p, RootAt), reached);
        Report = outer;
        std::vector<uint8_t> inTree(static_cast<size_t>(v.Count) + 1, 0);
        for (int32_t n : reached) inTree[static_cast<size_t>(n)] = 1;
        check.Free = CheckFreeList(v, freeHead, inTree);
      }
      check.RecordsRead = true;
      check.InTree = CheckTree(v, GetInt32(p, RootAt), check.TreeRecords);
      uint32_t nodeCount = GetLong(p, 20);
      if (nodeCount + 1u == static_cast<uint32_t>(check.InTree)) {
        Interrupted("NodeCount is " + Num(nodeCount) + ", one less than the " + Num(check.InTree) +
                    " records in the tree: an insert had linked its record, not yet counted it");
      } else if (nodeCount != static_cast<uint32_t>(check.InTree)) {
        Fault("tree: NodeCount is " + Num(nodeCount) + ", but " + Num(check.InTree) + " records are in the tree");
      } else if (check.InTree == 0 && freeHead == 1 && check.Free == 1 && v.Count > 1) {
        // The run writes a new index as the empty one first, then the
        // records behind it, then the header that names them.
        Interrupted("the header is that of an empty index, with " + Num(v.Count - 1) +
                    " records behind it that nothing names: a run had written the records of its index, not yet "
                    "the header");
      }
    }
  }
  if (check.Faults > kReportLineCap) check.Lines.push_back("... " + Num(check.Faults - kReportLineCap) + " more faults");
  if (check.Warnings > kReportLineCap) check.Lines.push_back("... " + Num(check.Warnings - kReportLineCap) + " more warnings");
  Report = nullptr;
  return check;
}
