// The trees served from memory under the file's lock, against the walks
// over the file: the same answers, the same writes and commits in the same
// order, each tree record read from the host at most once (counted on the
// simulated platform), and on damaged trees the same reports and exit codes
// at the same point.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/user_files.h"
#include "multitask/multitask.h"
#include "platform/bytes.h"
#include "platform/console.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/sim/sim_files.h"
#include "tests/support/sim/sim_interrupts.h"
#include "tools/board_writer.h"
#include "tree/tree.h"

using simfiles::Kind;

namespace {


// What a walk gave: where it ended, and the key buffer afterwards.
struct Answer {
  RecordNumber Last = -1, Parent = -1;
  int Outcome = -1;
  Bytes Buffer;
  bool operator==(const Answer&) const = default;
};

// Reads per byte offset of the file, so a record read twice shows.
std::map<uint32_t, int> ReadsByOffset(const std::string& nameEnd) {
  std::map<uint32_t, int> reads;
  for (const simfiles::Call& call : simfiles::CallsOf(Kind::Read, nameEnd)) ++reads[call.Offset];
  return reads;
}

// The writes and commits on a file, in order: "W offset count" or "C".
std::vector<std::string> WritesAndCommits(const std::string& nameEnd) {
  std::vector<std::string> seen;
  for (const simfiles::Call& call : simfiles::Calls()) {
    if (call.Name.size() < nameEnd.size() || call.Name.compare(call.Name.size() - nameEnd.size(), nameEnd.size(), nameEnd) != 0)
      continue;
    if (call.What == Kind::Write) seen.push_back("W " + std::to_string(call.Offset) + " " + std::to_string(call.Count));
    if (call.What == Kind::Commit) seen.push_back("C");
  }
  return seen;
}

// A whole-record key with the text in the field at `at`.
UserRecord KeyOf(const std::string& text, uint32_t at) {
  UserRecord key;
  size_t n = text.size() > kFieldCapacity ? kFieldCapacity : text.size();
  key.Bytes[at] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) key.Bytes[at + 1 + i] = static_cast<uint8_t>(text[i]);
  return key;
}

// The alias record the run builds from a user.
AliasRecord AliasOf(const BoardUser& u) {
  UserRecord user = KeyOf(u.Name, kUserName);
  UserRecord alias = KeyOf(u.Alias, kUserAlias);
  for (uint32_t i = 0; i < kFieldSize; ++i) user.Bytes[kUserAlias + i] = alias.Bytes[kUserAlias + i];
  AliasRecord record;
  BuildAliasRecord(user.Bytes, record);
  return record;
}

class TreeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    siminterrupts::Reset();
    simfiles::Reset();
    InitRecordFiles();
    TimerMethod = 9;  // no waits
  }

  // Opens the file and takes its lock, as the run holds it.
  RecordFile OpenLocked(const std::string& path) {
    RecordFile f = ClosedRecordFile;
    AssignFile(f.File, path.c_str());
    EXPECT_TRUE(OpenRecordFile(f));
    EXPECT_TRUE(LockFile(f));
    return f;
  }

  TempDir dir;
};

// The keys of the name test on a board, every one twice so that walks
// come back to records read before: each alias and name, and text that
// falls between and around them.
std::vector<std::string> NameProbes(const std::vector<BoardUser>& users) {
  std::vector<std::string> keys;
  for (const BoardUser& u : users) {
    keys.push_back(u.Alias);
    keys.push_back(u.Name);
    keys.push_back(u.Name + " ");
    keys.push_back(u.Name.substr(0, u.Name.size() / 2));
  }
  keys.push_back("");
  keys.push_back(std::string(25, '\xFF'));
  std::vector<std::string> twice = keys;
  twice.insert(twice.end(), keys.begin(), keys.end());
  return twice;
}

struct BoardShape {
  const char* Label;
  int32_t Users;
  bool Ascending;
  bool FullKeys = false;  // every name and alias 25 characters long
  // Alias records only: bytes other than zero outside the key field
  // (Filled), and behind the key's text in every third record (Junk).
  bool Filled = false;
  bool Junk = false;
};
void PrintTo(const BoardShape& b, std::ostream* os) { *os << b.Label; }

// The board of a shape. Full keys: each name and alias padded to the
// field's 25 characters, so no byte behind a key is left zero.
std::vector<BoardUser> ShapedBoard(const BoardShape& shape, uint64_t seed, GenerateOptions options = {}) {
  options.Ascending = shape.Ascending;
  std::vector<BoardUser> users = GenerateBoard(shape.Users, seed, options);
  if (shape.FullKeys) {
    for (BoardUser& u : users) {
      u.Name.resize(kFieldCapacity, '-');
      if (!u.Alias.empty()) u.Alias.resize(kFieldCapacity, '+');
    }
  }
  return users;
}

class NameTreeTest : public TreeCacheTest, public ::testing::WithParamInterface<BoardShape> {};

// The name test's walks (TreeLocate) and full searches (TreeSearch) on
// USER.SL2: answers equal to the file's walks, and with the cache no
// record of the tree, nor the tree header, read twice.
TEST_P(NameTreeTest, AnswersAsTheFileAndReadsEachRecordOnce) {
  std::vector<BoardUser> users = ShapedBoard(GetParam(), 15);
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", users).Written);
  std::vector<std::string> keys = NameProbes(users);

  std::vector<Answer> answers[2];
  std::map<uint32_t, int> locateReads;
  for (int cached = 0; cached < 2; ++cached) {
    RecordFile f = OpenLocked(dir / "USER.SL2");
    if (cached) {
      BeginTreeCache(f, kUserName, kFieldCapacity);
      ASSERT_TRUE(TreeCacheActive(f));
    }
    simfiles::ClearCalls();
    for (const std::string& text : keys) {
      UserRecord key = KeyOf(text, kUserName);
      Answer a;
      CompareResult outcome = Less;
      TreeLocate(f, key.Bytes, CompareName, a.Last, outcome);
      a.Outcome = outcome;
      answers[cached].push_back(a);
    }
    if (cached) locateReads = ReadsByOffset("USER.SL2");
    for (const std::string& text : keys) {
      UserRecord key = KeyOf(text, kUserName);
      Answer a;
      CompareResult outcome = Less;
      TreeSearch(f, key.Bytes, CompareName, a.Last, a.Parent, outcome);
      a.Outcome = outcome;
      a.Buffer.assign(key.Bytes, key.Bytes + kUserRecordSize);
      answers[cached].push_back(a);
    }
    EXPECT_EQ(TreeCacheActive(f), cached == 1) << "the cache must not have given up on a sound tree";
    EndTreeCache(f);
    CloseRecordFile(f);
  }
  EXPECT_TRUE(answers[0] == answers[1]);
  ASSERT_FALSE(locateReads.empty());
  size_t treeRecords = 0;
  for (const auto& [offset, reads] : locateReads) {
    EXPECT_EQ(reads, 1) << "offset " << offset;
    treeRecords += offset >= static_cast<uint32_t>(UserDataOffset);
  }
  EXPECT_LE(treeRecords, users.size());
}

INSTANTIATE_TEST_SUITE_P(Boards, NameTreeTest,
                         ::testing::Values(BoardShape{"Random", 1500, false}, BoardShape{"Chain", 700, true},
                                           // Deeper than the walk's guard (1,024 visits), and filling
                                           // the file: a key above all walks every record of it.
                                           BoardShape{"DeepChain", 1500, true}),
                         [](const auto& info) { return std::string(info.param.Label); });

class AliasTreeTest : public TreeCacheTest, public ::testing::WithParamInterface<BoardShape> {};

// The run's inserts into a new ALIAS.SL2, duplicates included: with the
// cache every write and commit is the same, in the same order, the file
// ends byte for byte the same, and neither a tree record nor either header
// is read twice (the records the inserts write are never read at all).
TEST_P(AliasTreeTest, InsertsWriteTheSameAndReadNothingTwice) {
  GenerateOptions options;
  options.DuplicateAliasPercent = 25;
  std::vector<BoardUser> users = ShapedBoard(GetParam(), 16, options);

  std::vector<Answer> answers[2];
  std::vector<std::string> writes[2];
  Bytes files[2];
  std::map<uint32_t, int> reads;
  for (int cached = 0; cached < 2; ++cached) {
    std::string path = dir / (cached ? "CACHED.SL2" : "PLAIN.SL2");
    RecordFile create = ClosedRecordFile;
    AssignFile(create.File, path.c_str());
    create.RecordSize = kUserRecordSize;
    create.DataOffset = 256;
    ASSERT_TRUE(CreateRecordFile(create, 1));
    CloseRecordFile(create);
    RecordFile f = OpenLocked(path);
    if (cached) BeginTreeCache(f, kUserAlias, kFieldCapacity);
    simfiles::ClearCalls();
    for (size_t i = 0; i < users.size(); ++i) {
      const BoardUser& u = users[i];
      if (u.Alias.empty()) continue;
      AliasRecord record = AliasOf(u);
      if (GetParam().Filled) {
        for (uint32_t at = 9; at < kUserRecordSize; ++at)
          if (at < kUserAlias || at >= kUserAlias + kFieldSize) record.Bytes[at] = static_cast<uint8_t>(at + i);
      }
      if (GetParam().Junk && i % 3 == 0 && record.Bytes[kUserAlias] < kFieldCapacity)
        record.Bytes[kUserAlias + kFieldSize - 1] = 0x5A;
      Answer a;
      TreeInsert(f, record.Bytes, CompareAlias, 0, a.Last);
      a.Buffer.assign(record.Bytes, record.Bytes + kUserRecordSize);
      answers[cached].push_back(a);
    }
    writes[cached] = WritesAndCommits(cached ? "CACHED.SL2" : "PLAIN.SL2");
    if (cached) {
      reads = ReadsByOffset("CACHED.SL2");
      EXPECT_TRUE(TreeCacheActive(f)) << "the cache must not have given up on a sound tree";
    }
    EndTreeCache(f);
    CloseRecordFile(f);
    files[cached] = ReadFileBytes(path);
  }
  EXPECT_TRUE(answers[0] == answers[1]);
  EXPECT_EQ(writes[0], writes[1]);
  size_t entered = 0;
  for (const Answer& a : answers[1]) entered += a.Last != 0;
  EXPECT_GT(entered, users.size() / 2);
  EXPECT_LT(entered, users.size());
  EXPECT_GE(writes[1].size(), 5 * entered);  // prefix, header, record, parent, tree header
  EXPECT_EQ(files[0], files[1]);
  for (const auto& [offset, count] : reads) {
    // The record-file header and the tree header once each; of records
    // only the free one the create left, whose prefix an allocation reads.
    // A record with bytes behind its key's text is read back whenever it
    // becomes a parent.
    if (GetParam().Junk && offset >= 268) continue;
    EXPECT_EQ(count, 1) << "offset " << offset;
    EXPECT_TRUE(offset == 0 || offset == 12 || offset == 268) << "offset " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, AliasTreeTest,
                         ::testing::Values(BoardShape{"Random", 1500, false}, BoardShape{"Chain", 600, true},
                                           // Parents written back from memory with keys that fill
                                           // their field: nothing behind the key to lean on.
                                           BoardShape{"FullLengthKeys", 800, false, true},
                                           // Parents written back whole from what memory keeps
                                           // around the key, or read back for a key field it
                                           // does not keep as it is.
                                           BoardShape{"FilledRecords", 800, false, false, true, true}),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- Damaged trees --------------------------------------------------

struct DamageCase {
  const char* Label;
  // Applied to USER.SL2's bytes: record numbers are 1-based.
  void (*Damage)(Bytes& user);
  const char* Report;  // a line the walks must end with ("" for none)
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.Label; }

size_t At(int32_t record, uint32_t offset) { return UserDataOffset + size_t(record - 1) * UserRecordSize + offset; }
int32_t Link(const Bytes& b, int32_t record, uint32_t offset) { return GetInt32(b.data(), uint32_t(At(record, offset))); }
void SetLink(Bytes& b, int32_t record, uint32_t offset, int32_t to) { PutInt32(b.data(), uint32_t(At(record, offset)), to); }

// The deepest record on the GreaterLink side of the root, and its parent.
int32_t RightmostOf(const Bytes& b, int32_t* parent = nullptr) {
  int32_t at = GetInt32(b.data(), 12);
  while (Link(b, at, GreaterLinkAt) != 0) {
    if (parent != nullptr) *parent = at;
    at = Link(b, at, GreaterLinkAt);
  }
  return at;
}

const DamageCase kDamages[] = {
    {"CycleToTheRoot", [](Bytes& b) { SetLink(b, RightmostOf(b), GreaterLinkAt, GetInt32(b.data(), 12)); },
     "TREE Error on file USER.SL2: links form a cycle or leave the file"},
    {"TwoLinksToOneRecord",
     [](Bytes& b) {
       int32_t root = GetInt32(b.data(), 12);
       SetLink(b, RightmostOf(b), GreaterLinkAt, Link(b, root, LessLinkAt));
     },
     ""},
    // A record on the GreaterLink side whose name sorts before them all.
    {"NameBelowItsPlace",
     [](Bytes& b) {
       int32_t root = GetInt32(b.data(), 12);
       int32_t high = Link(b, root, GreaterLinkAt);
       b[At(high, NameAt)] = 1;
       b[At(high, NameAt + 1)] = '!';
     },
     ""},
    // A record whose name lies outside the interval its place gives it.
    {"NameOutOfPlace",
     [](Bytes& b) {
       int32_t root = GetInt32(b.data(), 12);
       int32_t low = Link(b, root, LessLinkAt);
       b[At(low, NameAt)] = 3;
       for (uint32_t i = 1; i <= 3; ++i) b[At(low, NameAt + i)] = 'z';
     },
     ""},
    {"LinkPastTheEnd", [](Bytes& b) { SetLink(b, RightmostOf(b), GreaterLinkAt, 9999); },
     "READ Error 100 on file USER.SL2"},
    {"NegativeLink", [](Bytes& b) { SetLink(b, RightmostOf(b), LessLinkAt, -3); },
     "TREE Error on file USER.SL2: links form a cycle or leave the file"},
    {"LinkWrapsOntoTheHeader", [](Bytes& b) { SetLink(b, RightmostOf(b), GreaterLinkAt, 0x01000000); },
     "TREE Error on file USER.SL2: links form a cycle or leave the file"},
    {"RootPastTheEnd", [](Bytes& b) { PutInt32(b.data(), 12, 5000); }, "READ Error 100 on file USER.SL2"},
};

class DamagedTreeTest : public TreeCacheTest, public ::testing::WithParamInterface<DamageCase> {};

// The same walks in a child with and without the cache: every answer line,
// every report and the exit code the same. The walks go first among the
// sound part of the tree, then to the damage, then on.
TEST_P(DamagedTreeTest, ReportsAsTheFileWalkDoes) {
  std::vector<BoardUser> users = GenerateBoard(200, 17);
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", users).Written);
  Bytes user = ReadFileBytes(dir / "USER.SL2");
  GetParam().Damage(user);
  WriteFileBytes(dir / "USER.SL2", user);
  std::vector<std::string> keys;
  for (const BoardUser& u : users) keys.push_back(u.Name);
  keys.push_back(std::string(25, '\xFF'));  // the far end of the GreaterLink side
  for (size_t i = 0; i < 40; ++i) keys.push_back(users[i].Alias);
  keys.push_back(std::string(25, '\xFF'));

  ChildResult runs[2];
  for (int cached = 0; cached < 2; ++cached) {
    runs[cached] = RunInChild([&] {
      RecordFile f = OpenLocked(dir / "USER.SL2");
      if (cached) BeginTreeCache(f, kUserName, kFieldCapacity);
      for (const std::string& text : keys) {
        UserRecord key = KeyOf(text, kUserName);
        RecordNumber last = 0;
        CompareResult outcome = Less;
        TreeLocate(f, key.Bytes, CompareName, last, outcome);
        PString line;
        PAppendNumber(line, last);
        PAppend(line, outcome == Equal ? " =" : outcome == Less ? " <" : " >");
        ConsoleLine(std::string(line.Chars, line.Length).c_str());
      }
      return 0;
    });
  }
  EXPECT_EQ(runs[1].ExitCode, runs[0].ExitCode);
  EXPECT_EQ(runs[1].Output, runs[0].Output);
  std::string report = GetParam().Report;
  if (!report.empty()) {
    report.replace(report.find("USER.SL2"), 8, dir / "USER.SL2");
    EXPECT_EQ(runs[0].ExitCode, 2);
    EXPECT_NE(runs[0].Output.find(report + "\r\n"), std::string::npos) << runs[0].Output;
  } else {
    EXPECT_EQ(runs[0].ExitCode, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, DamagedTreeTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- The run's walks three ways ------------------------------------

struct RunBoard {
  const char* Label;
  BoardShape Shape;
  void (*Damage)(Bytes& user);  // nullptr: a sound board
};
void PrintTo(const RunBoard& b, std::ostream* os) { *os << b.Label; }

void (*DamageNamed(const std::string& label))(Bytes&) {
  for (const DamageCase& c : kDamages)
    if (label == c.Label) return c.Damage;
  return nullptr;
}

const RunBoard kRunBoards[] = {
    {"Random", {"", 600, false}, nullptr},
    {"DeepChain", {"", 1500, true}, nullptr},
    {"FullLengthKeys", {"", 500, false, true}, nullptr},
    {"NameBelowItsPlace", {"", 300, false}, DamageNamed("NameBelowItsPlace")},
    {"NameOutOfPlace", {"", 300, false}, DamageNamed("NameOutOfPlace")},
    {"CycleToTheRoot", {"", 300, false}, DamageNamed("CycleToTheRoot")},
    {"LinkPastTheEnd", {"", 300, false}, DamageNamed("LinkPastTheEnd")},
};

class RunWalksTest : public TreeCacheTest, public ::testing::WithParamInterface<RunBoard> {};

// The run's duplicate tests and entries (AddAlias for every alias of
// USER.SL2 in record order, both files locked), with the walks over the
// file, served from memory under the header locks of a multinode board,
// and served from memory checked at every walk as on a single-node board:
// the same answer for every alias, the same report and exit code where
// the board is damaged, and the same ALIAS.SL2 byte for byte.
TEST_P(RunWalksTest, MemoryAnswersAsTheFileDoes) {
  GenerateOptions options;
  options.DuplicateAliasPercent = 15;
  options.NameAliasPercent = 10;
  std::vector<BoardUser> users = ShapedBoard(GetParam().Shape, 22, options);
  // Its name test walks to the far end of the GreaterLink side, where the
  // damage of a link lies.
  users.push_back(UserOf("Last of all", std::string(3, '\xFE')));
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", users).Written);
  Bytes user = ReadFileBytes(dir / "USER.SL2");
  if (GetParam().Damage != nullptr) GetParam().Damage(user);
  WriteFileBytes(dir / "USER.SL2", user);

  const char* modes[] = {"over the file", "from memory, trusted", "from memory, checked"};
  ChildResult runs[3];
  Bytes index[3];
  for (int mode = 0; mode < 3; ++mode) {
    std::string aliasPath = dir / ("ALIAS" + std::to_string(mode) + ".SL2");
    runs[mode] = RunInChild([&] {
      MultinodeMode = mode == 1;
      UserFile = ClosedRecordFile;
      AssignFile(UserFile.File, (dir / "USER.SL2").c_str());
      AliasFile = ClosedRecordFile;
      AssignFile(AliasFile.File, aliasPath.c_str());
      PresetAliasFile(AliasFile);
      if (!OpenRecordFile(UserFile) || !CreateRecordFile(AliasFile, kAliasInitialFree) || !LockFile(UserFile) ||
          !LockFile(AliasFile))
        return 3;
      if (mode != 0) ServeWalksFromMemory();
      for (size_t i = 0; UserDataOffset + (i + 1) * UserRecordSize <= user.size(); ++i) {
        const uint8_t* record = user.data() + UserDataOffset + i * UserRecordSize;
        if (record[0] != 0 || record[AliasAt] == 0) continue;
        AliasRecord alias;
        BuildAliasRecord(record, alias);
        RecordNumber number = 0;
        AddAlias(alias, number);
        ConsoleLine((std::to_string(i + 1) + " " + std::to_string(number)).c_str());
      }
      StopServingWalksFromMemory();
      CloseUserFiles();
      return 0;
    });
    index[mode] = ReadFileBytes(aliasPath);
  }
  for (int mode = 1; mode < 3; ++mode) {
    SCOPED_TRACE(modes[mode]);
    EXPECT_EQ(runs[mode].ExitCode, runs[0].ExitCode);
    EXPECT_EQ(runs[mode].Output, runs[0].Output);
    EXPECT_EQ(index[mode], index[0]);
  }
  EXPECT_EQ(ReadFileBytes(dir / "USER.SL2"), user);
  std::string label = GetParam().Label;
  if (label == "CycleToTheRoot" || label == "LinkPastTheEnd") {
    EXPECT_EQ(runs[0].ExitCode, 2);
  } else {
    EXPECT_EQ(runs[0].ExitCode, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, RunWalksTest, ::testing::ValuesIn(kRunBoards),
                         [](const auto& info) { return std::string(info.param.Label); });

// Outside the window nothing is kept: without the lock held the cache does
// not begin, and a lock given back ends it, so the next walk reads again.
TEST_F(TreeCacheTest, OnlyWhileTheLockIsHeld) {
  std::vector<BoardUser> users = GenerateBoard(50, 18);
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", users).Written);
  RecordFile f = ClosedRecordFile;
  AssignFile(f.File, (dir / "USER.SL2").c_str());
  ASSERT_TRUE(OpenRecordFile(f));
  BeginTreeCache(f, kUserName, kFieldCapacity);
  EXPECT_FALSE(TreeCacheActive(f));
  ASSERT_TRUE(LockFile(f));
  BeginTreeCache(f, kUserName, kFieldCapacity);
  ASSERT_TRUE(TreeCacheActive(f));
  UserRecord key = KeyOf(users[7].Name, kUserName);
  RecordNumber last = 0;
  CompareResult outcome = Less;
  TreeLocate(f, key.Bytes, CompareName, last, outcome);
  EXPECT_EQ(outcome, Equal);
  UnlockFile(f);
  simfiles::ClearCalls();
  TreeLocate(f, key.Bytes, CompareName, last, outcome);
  EXPECT_EQ(outcome, Equal);
  EXPECT_FALSE(TreeCacheActive(f));
  EXPECT_GT(simfiles::CountCalls(Kind::Read, "USER.SL2"), 1u);
  CloseRecordFile(f);
}

// A single-node board's cache checks memory against the file at every
// walk. Another handle (the board's node, which takes no locks) hangs a
// record under the end of a walk that found nothing, and that walk is made
// again: first with only the link written (the node's insert under way,
// its tree header not yet written: the end record read again tells), then
// with the tree header raised too (the header tells). Each time the
// checked cache finds the record as the walk over the file does; a cache
// that trusts a lock would still say there is none.
TEST_F(TreeCacheTest, CheckedCacheSeesWhatAnotherHandleInserted) {
  struct Step {
    const char* Label;
    bool RaiseNodeCount;
  };
  for (Step step : {Step{"link only", false}, Step{"link and tree header", true}}) {
    for (TreeCacheTrust trust : {TreeCacheTrust::CheckEachWalk, TreeCacheTrust::HeaderLock}) {
      SCOPED_TRACE(std::string(step.Label) + (trust == TreeCacheTrust::CheckEachWalk ? ", checked" : ", trusted"));
      TempDir board;
      std::vector<BoardUser> users = {UserOf("Bob", ""), UserOf("Ann", ""), UserOf("Cal", "")};
      ASSERT_TRUE(WriteUserFile(board / "USER.SL2", users, {.ExtraFreeRecords = 2}).Written);
      RecordFile f = OpenLocked(board / "USER.SL2");
      BeginTreeCache(f, kUserName, kFieldCapacity, trust);
      UserRecord key = KeyOf("Dee", kUserName);
      RecordNumber last = 0;
      CompareResult outcome = Equal;
      TreeLocate(f, key.Bytes, CompareName, last, outcome);
      ASSERT_EQ(outcome, Greater);
      ASSERT_EQ(last, 3);  // Cal, under Bob's GreaterLink

      // The node: Dee written whole into free record 4, then Cal's link.
      RecordFile node = ClosedRecordFile;
      AssignFile(node.File, (board / "USER.SL2").c_str());
      ASSERT_TRUE(OpenRecordFile(node));
      UserRecord dee = KeyOf("Dee", kUserName);
      WriteRecord(node, 4, dee.Bytes);
      uint8_t cal[256];
      ReadRecord(node, 3, cal);
      PutInt32(cal, kGreaterLink, 4);
      WriteRecord(node, 3, cal);
      if (step.RaiseNodeCount) {
        TreeHeader h;
        ReadTreeHeader(node, h);
        ++h.NodeCount;
        WriteTreeHeader(node, h);
      }
      CloseRecordFile(node);

      TreeLocate(f, key.Bytes, CompareName, last, outcome);
      if (trust == TreeCacheTrust::CheckEachWalk) {
        EXPECT_EQ(outcome, Equal);
        EXPECT_EQ(last, 4);
      } else {
        EXPECT_EQ(outcome, Greater) << "the trusted cache was expected to miss it (else this test shows nothing)";
      }
      EndTreeCache(f);
      CloseRecordFile(f);
    }
  }
}

}  // namespace
