/*
 * Predicts in memory what a run over a user file should leave behind: the index bytes, the user
 * file's bytes and the printed lines. ModelRun first gathers the names of live users, then offers
 * each alias in record order to AliasIndex, whose Image renders the tree and free list as file
 * bytes. Record order matters, since it decides both which of two equal aliases wins and the shape
 * of the tree.
 */
#include "tests/app/alias_model.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>

namespace {

constexpr size_t kRecord = 256;
constexpr size_t kAliasData = 268;  // 12-byte header + 256-byte header area
constexpr size_t kName = 17, kAlias = 43, kChars = 25;

uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A stored length-prefixed field; a length byte above 25 reads as 25.
std::string Field(const Bytes& b, size_t at) {
  size_t n = b[at] > kChars ? kChars : b[at];
  return std::string(b.begin() + at + 1, b.begin() + at + 1 + n);
}

// Needs s.size() of at most 26, or the unsigned subtraction wraps; Field's limit of 25 leaves at
// least one space.
std::string Pad(const std::string& s) { return s + std::string(26 - s.size(), ' '); }

// Unsigned bytes, then the shorter first.
bool Before(const std::string& a, const std::string& b) {
  // Plain char may be signed, which would sort bytes from 0x80 up before the letters.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return uint8_t(x) < uint8_t(y);
  });
}

// ALIAS.SL2 built up the way the board's rules say: records taken off the
// front of the free list, 16 appended whenever an allocation empties it,
// each new alias hung as a leaf of an unbalanced tree.
struct AliasIndex {
  struct Node {
    std::string Name, Alias;
    int32_t Less = 0, Greater = 0;
  };
  std::map<int32_t, Node> Nodes;
  std::deque<int32_t> Free{1};
  int32_t Records = 1;
  int32_t Root = 0;

  void Extend(int32_t n) {
    // Pushed highest first so the lowest number ends up in front: with Records 1 and n 16, 17 down
    // to 2 go in and 2 is taken next.
    for (int32_t i = n; i >= 1; --i) Free.push_front(Records + i);
    Records += n;
  }
  int32_t Allocate() {
    int32_t r = 0;
    if (!Free.empty()) {
      r = Free.front();
      Free.pop_front();
    }
    // The refill comes in the call that takes the last record, so the first insert already grows
    // the file from 1 to 17 records.
    if (Free.empty()) Extend(16);
    if (r != 0) return r;
    r = Free.front();
    Free.pop_front();
    return r;
  }
  // False when the alias is already held.
  bool Insert(const std::string& name, const std::string& alias) {
    int32_t at = Root, parent = 0;
    bool less = false;
    while (at != 0) {
      const Node& n = Nodes[at];
      if (n.Alias == alias) return false;
      parent = at;
      less = Before(alias, n.Alias);
      at = less ? n.Less : n.Greater;
    }
    // Allocated only after the walk, so a duplicate uses up no record.
    int32_t r = Allocate();
    Nodes[r] = Node{name, alias};
    if (parent == 0)
      Root = r;
    else
      (less ? Nodes[parent].Less : Nodes[parent].Greater) = r;
    return true;
  }
  Bytes Image() const {
    Bytes b(kAliasData + size_t(Records) * kRecord, 0);
    b[0] = 10;                  // Mark
    b[3] = 1;                   // RecordSize 256
    Put32(b, 4, kAliasData);    // DataOffset
    Put32(b, 8, Free.empty() ? 0 : uint32_t(Free.front()));
    Put32(b, 12, uint32_t(Root));
    Put32(b, 20, uint32_t(Nodes.size()));
    for (const auto& [number, node] : Nodes) {
      // Record numbers start at 1, leaving 0 to mean no link; record 2 begins at 268 + 256 = 524.
      size_t at = kAliasData + size_t(number - 1) * kRecord;
      Put32(b, at + 1, uint32_t(node.Less));
      Put32(b, at + 5, uint32_t(node.Greater));
      b[at + kName] = uint8_t(node.Name.size());
      std::copy(node.Name.begin(), node.Name.end(), b.begin() + long(at + kName + 1));
      b[at + kAlias] = uint8_t(node.Alias.size());
      std::copy(node.Alias.begin(), node.Alias.end(), b.begin() + long(at + kAlias + 1));
    }
    for (size_t i = 0; i < Free.size(); ++i) {
      size_t at = kAliasData + size_t(Free[i] - 1) * kRecord;
      b[at] = 0xFF;
      // Each free record links to the next in list order, and the last holds 0.
      Put32(b, at + 2, i + 1 < Free.size() ? uint32_t(Free[i + 1]) : 0);
    }
    return b;
  }
};

}  // namespace

ExpectedRun ModelRun(const Bytes& user, bool purge, size_t handled) {
  ExpectedRun run;
  run.User = user;
  size_t dataOffset = Get32(user, 4);
  size_t count = (user.size() - dataOffset) / kRecord;
  std::set<std::string> names;  // the name tree holds every live user
  // Covers the whole file whatever handled is, so an alias equal to a later user's name is refused
  // too.
  for (size_t i = 0; i < count; ++i) {
    size_t at = dataOffset + i * kRecord;
    if (user[at] == 0) names.insert(Field(user, at + kName));
  }
  AliasIndex index;
  int32_t processed = int32_t(count);
  for (size_t i = 0; i < count && i < handled; ++i) {
    size_t at = dataOffset + i * kRecord;
    if (user[at] != 0) {
      --processed;
      continue;
    }
    if (user[at + kAlias] == 0) continue;
    std::string name = Field(user, at + kName), alias = Field(user, at + kAlias);
    // An alias that matches a user name never reaches the tree.
    bool entered = names.count(alias) == 0 && index.Insert(name, alias);
    std::string line = "Name: " + Pad(name) + "Alias: " + Pad(alias);
    if (entered) {
      run.Lines.push_back(line);
      ++run.Entered;
      continue;
    }
    run.Lines.push_back(line + "* NOT ADDED *");
    ++run.Rejected;
    if (purge) {
      // Only the length byte is cleared; the alias characters stay in the record.
      run.User[at + kAlias] = 0;
      run.Lines.push_back(" - purged from user file");
    }
  }
  run.Alias = index.Image();
  // A run cut short has its index and lines so far, but no totals.
  if (handled < count) return run;
  run.Lines.push_back("");
  run.Lines.push_back(std::to_string(processed) + " users processed");
  run.Lines.push_back(std::to_string(run.Entered) + " aliases found");
  if (run.Rejected > 0) run.Lines.push_back(std::to_string(run.Rejected) + " duplicate aliases!");
  return run;
}

Bytes FreshAliasFile() { return AliasIndex().Image(); }

