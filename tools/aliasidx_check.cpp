// aliasidx-check: verifies a record file of the board (USER.SL2, ALIAS.SL2)
// the way an operator needs after a crash, and serves the tests as an
// oracle. It reads the layout on its own and shares no code with the
// program's record-file and tree layers.
//
// Usage: aliasidx-check FILE [--name | --alias | --key OFFSET]
//   The key of the tree is the length-prefixed field at byte 17 (--name,
//   the name tree of USER.SL2), 43 (--alias, the alias tree of ALIAS.SL2) or
//   OFFSET. Without an option: 43 when the file's base name is ALIAS.SL2 in
//   any case, otherwise 17.
//
// Checks: the header (file at least 12 bytes; RecordSize holds the links and
// the whole 26-byte key field; DataOffset at least 24, so the tree header
// fits, and within the file); the free list (in range, ends, no cycle, only
// records whose Status is 0xFF); the tree (links in range, each record
// reached at most once, Status 0, every node after all its LessLink-side
// ancestors and before all its GreaterLink-side ancestors by the board's
// string order, a length byte above 25 taken as 25) and NodeCount equal to
// the records in the tree. Records that are in neither the tree nor the
// free list are no fault (a deleted user, a live user whose name was taken).
//
// Output, on standard output, lines ended by LF (a host tool, read in a
// Linux terminal or by scripts): one "fault: ..." line per fault, the first
// 100 of them and then "... N more faults"; "warning: ..." lines for what
// the board tolerates (a Mark other than 10, a partial record at the end,
// which the record count ignores and the next extension overwrites, a key
// length byte above 25), capped the same way; and the verdict:
//   FILE: sound, N records, M in tree, K free
//   FILE: N faults            ("1 fault")
// Exit code: 0 sound (warnings allowed), 1 faults, 2 bad usage or a file
// that cannot be read (message on standard error).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace {

constexpr uint32_t HeaderSize = 12;
constexpr uint32_t TreeHeaderEnd = 24;
constexpr uint32_t LinksEnd = 9;
constexpr uint32_t KeyFieldSize = 26;
constexpr uint32_t KeyChars = 25;
constexpr uint8_t FreeStatus = 0xFF;
constexpr long LineCap = 100;

long Faults = 0, Warnings = 0;

void Line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void Fault(const std::string& text) {
  if (++Faults <= LineCap) Line("fault: " + text);
}

void Warning(const std::string& text) {
  if (++Warnings <= LineCap) Line("warning: " + text);
}

std::string Num(int64_t v) { return std::to_string(v); }

// The whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t& size) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::streamoff end = in.tellg();
  if (end < 0) return false;
  size = static_cast<uint64_t>(end);
  // A file beyond 32-bit offsets is refused before it is read into memory.
  if (size > 0x7FFFFFFFull) return true;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return false;
  return true;
}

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
  uint32_t KeyLength(int32_t n) const { return std::min<uint32_t>(Record(n)[KeyAt], KeyChars); }
  // The board's string order over two keys: unsigned bytes, then shorter first.
  int Compare(int32_t a, int32_t b) const {
    uint32_t la = KeyLength(a), lb = KeyLength(b);
    const uint8_t* ka = Record(a) + KeyAt + 1;
    const uint8_t* kb = Record(b) + KeyAt + 1;
    for (uint32_t i = 0; i < std::min(la, lb); ++i)
      if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
    return la == lb ? 0 : (la < lb ? -1 : 1);
  }
  std::string KeyText(int32_t n) const {
    std::string text = "\"";
    const uint8_t* k = Record(n) + KeyAt + 1;
    for (uint32_t i = 0; i < KeyLength(n); ++i) {
      if (k[i] >= 0x20 && k[i] < 0x7F && k[i] != '"' && k[i] != '\\') {
        text += static_cast<char>(k[i]);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", k[i]);
        text += hex;
      }
    }
    return text + "\"";
  }
  std::string Range() const { return Count > 0 ? "outside records 1.." + Num(Count) : "but the file has no records"; }
};

// Walks the free list from FreeHead; gives the number of free records on it.
int32_t CheckFreeList(const RecordView& v, int32_t freeHead) {
  std::vector<uint8_t> seen(static_cast<size_t>(v.Count) + 1, 0);
  int32_t count = 0;
  int32_t at = freeHead;
  std::string from = "FreeHead";
  while (at != 0) {
    if (!v.InRange(at)) {
      Fault("free list: " + from + " names record " + Num(at) + ", " + v.Range());
      break;
    }
    if (seen[static_cast<size_t>(at)]) {
      Fault("free list: " + from + " names record " + Num(at) + " again: the list has a cycle");
      break;
    }
    seen[static_cast<size_t>(at)] = 1;
    const uint8_t* r = v.Record(at);
    if (r[0] != FreeStatus) {
      Fault("free list: " + from + " names record " + Num(at) + ", whose Status is " + Num(r[0]) +
            ", not 255 (a record in use)");
      break;
    }
    ++count;
    from = "NextFree of record " + Num(at);
    at = GetInt32(r, 2);
  }
  return count;
}

struct Frame {
  int32_t Record;
  int32_t Low;   // nearest-bound ancestor the node must sort after, 0 none
  int32_t High;  // nearest-bound ancestor the node must sort before, 0 none
  std::string From;
};

// Walks the tree from Root with an explicit stack, so a chain of any depth
// is fine; gives the number of distinct records reached.
int32_t CheckTree(const RecordView& v, int32_t root) {
  std::vector<uint8_t> seen(static_cast<size_t>(v.Count) + 1, 0);
  std::vector<Frame> stack;
  int32_t count = 0;
  if (root != 0) stack.push_back({root, 0, 0, "Root"});
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    int32_t n = f.Record;
    if (!v.InRange(n)) {
      Fault("tree: " + f.From + " names record " + Num(n) + ", " + v.Range());
      continue;
    }
    if (seen[static_cast<size_t>(n)]) {
      Fault("tree: " + f.From + " names record " + Num(n) + ", which is already in the tree");
      continue;
    }
    seen[static_cast<size_t>(n)] = 1;
    ++count;
    const uint8_t* r = v.Record(n);
    if (r[0] != 0) Fault("tree: record " + Num(n) + " is in the tree but its Status is " + Num(r[0]) + ", not 0");
    if (r[v.KeyAt] > KeyChars)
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
    if (greaterLink != 0) stack.push_back({greaterLink, low, f.High, "GreaterLink of record " + Num(n)});
    if (lessLink != 0) stack.push_back({lessLink, f.Low, high, "LessLink of record " + Num(n)});
  }
  return count;
}

bool ParseOffset(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  value = v;
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "aliasidx-check: %s\nusage: aliasidx-check FILE [--name | --alias | --key OFFSET]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool keyGiven = false;
  uint32_t keyAt = 17;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--name" || arg == "--alias") {
      if (keyGiven) return Usage("only one of --name, --alias, --key");
      keyGiven = true;
      keyAt = arg == "--name" ? 17 : 43;
    } else if (arg == "--key") {
      if (keyGiven) return Usage("only one of --name, --alias, --key");
      if (i + 1 >= argc || !ParseOffset(argv[i + 1], keyAt) || keyAt < LinksEnd || keyAt > 65535 - KeyFieldSize)
        return Usage("--key needs a byte offset from 9 to 65509");
      keyGiven = true;
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage("only one FILE");
    }
  }
  if (path.empty()) return Usage("no FILE given");
  if (!keyGiven) {
    size_t slash = path.find_last_of('/');
    std::string base = Upper(slash == std::string::npos ? path : path.substr(slash + 1));
    keyAt = base == "ALIAS.SL2" ? 43 : 17;
  }

  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  if (!ReadWholeFile(path, bytes, size)) {
    std::fprintf(stderr, "aliasidx-check: cannot read %s\n", path.c_str());
    return 2;
  }

  int32_t records = 0, inTree = 0, free = 0;
  if (size > 0x7FFFFFFFull) {
    Fault("header: the file is " + Num(static_cast<int64_t>(size)) + " bytes, beyond what 32-bit record offsets reach");
  } else if (size < HeaderSize) {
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
      Fault("header: DataOffset " + Num(dataOffset) + " lies beyond the end of the file (" +
            Num(static_cast<int64_t>(size)) + " bytes)");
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
      records = v.Count;
      if (body % recordSize != 0)
        Warning("the last " + Num(static_cast<int64_t>(body % recordSize)) +
                " bytes are a partial record, which the record count ignores");
      free = CheckFreeList(v, freeHead);
      inTree = CheckTree(v, GetInt32(p, 12));
      uint32_t nodeCount = GetLong(p, 20);
      if (nodeCount != static_cast<uint32_t>(inTree))
        Fault("tree: NodeCount is " + Num(nodeCount) + ", but " + Num(inTree) + " records are in the tree");
    }
  }

  if (Faults > LineCap) Line("... " + Num(Faults - LineCap) + " more faults");
  if (Warnings > LineCap) Line("... " + Num(Warnings - LineCap) + " more warnings");
  if (Faults == 0) {
    Line(path + ": sound, " + Num(records) + " records, " + Num(inTree) + " in tree, " + Num(free) + " free");
    return 0;
  }
  Line(path + ": " + Num(Faults) + (Faults == 1 ? " fault" : " faults"));
  return 1;
}
