// What another program does between two of the run's calls, at a moment
// the test chooses (a step of the simulated file services, so no timing
// can miss it): a link or a file renamed over ALIAS.SL2, USER.SL2 cut
// before its records are counted, the board's node adding a user and an
// alias on a single-node board (at its batch reads and between the run's
// looks as a batch begins), a node changing or holding a record the
// run is about to purge. The whole program runs in a forked child on real
// files; the simulated platform only adds the moment.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/user_files.h"
#include "platform/bytes.h"
#include "platform/file_services.h"
#include "tests/app/alias_model.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/sim/sim_files.h"
#include "tests/support/sim/sim_interrupts.h"
#include "tests/support/sim_run.h"
#include "tools/board_writer.h"
#include "tools/index_compare.h"
#include "tools/record_check.h"

namespace {

using simfiles::Call;
using simfiles::Kind;

// The moment right after the create of ALIAS.SL2.
bool AfterTheCreate(const Call& c) { return c.What == Kind::Create && c.Name.ends_with("ALIAS.SL2"); }

// The moment after the n-th write to ALIAS.SL2 of the one write (from 1),
// which follows its cut: the writes before it were the create's.
std::function<bool(const Call&)> AfterWriteOfTheIndex(int n) {
  auto cut = std::make_shared<bool>(false);
  auto seen = std::make_shared<int>(0);
  return [cut, seen, n](const Call& c) {
    if (!c.Name.ends_with("ALIAS.SL2")) return false;
    if (c.What == Kind::Truncate) *cut = true;
    return *cut && c.What == Kind::Write && ++*seen == n;
  };
}

// The moment after the batch read of USER.SL2 that starts at record
// `first` (from 1).
std::function<bool(const Call&)> AfterBatchFrom(int32_t first) {
  return [first](const Call& c) {
    return c.What == Kind::Read && c.Name.ends_with("USER.SL2") && c.Count % 256 == 0 && c.Count >= 256 * 2 &&
           c.Offset == uint32_t(268 + (first - 1) * 256);
  };
}

// The alias lines of a model run, without the empty line and the summary.
Lines AliasLines(const ExpectedRun& run) {
  Lines lines = run.Lines;
  while (!lines.empty() && !lines.back().empty()) lines.pop_back();
  if (!lines.empty()) lines.pop_back();
  return lines;
}

// The checker's verdict on the board's two files: "" when both are sound
// and ALIAS.SL2 holds exactly what a run over USER.SL2 enters.
std::string SoundAndWhole(const Board& b) {
  Bytes user = ReadFileBytes(b.User()), alias = ReadFileBytes(b.Alias());
  RecordCheck userCheck = CheckRecordFile(user, user.size(), kCheckNameKey);
  RecordCheck aliasCheck = CheckRecordFile(alias, alias.size(), kCheckAliasKey);
  if (!userCheck.Sound()) return "USER.SL2: " + userCheck.Lines.front();
  if (!aliasCheck.Sound()) return "ALIAS.SL2: " + aliasCheck.Lines.front();
  IndexComparison c = CompareIndex(user, userCheck, alias, aliasCheck);
  return c.Whole() ? "" : c.Lines.front();
}

// ---- A file renamed over ALIAS.SL2 ----------------------------------------

struct SwapCase {
  const char* Label;
  // Puts the entry in place as ALIAS.SL2.tmp (in the board directory, the
  // working directory); outside is a file beyond the board.
  void (*Make)(const std::string& outside);
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.Label; }

const SwapCase kSwaps[] = {
    {"SymlinkToUserFile", [](const std::string&) { ASSERT_EQ(symlink("USER.SL2", "ALIAS.SL2.tmp"), 0); }},
    {"HardLinkToUserFile", [](const std::string&) { ASSERT_EQ(link("USER.SL2", "ALIAS.SL2.tmp"), 0); }},
    {"SymlinkOutsideTheBoard",
     [](const std::string& outside) { ASSERT_EQ(symlink(outside.c_str(), "ALIAS.SL2.tmp"), 0); }},
    {"HardLinkOutsideTheBoard",
     [](const std::string& outside) { ASSERT_EQ(link(outside.c_str(), "ALIAS.SL2.tmp"), 0); }},
    {"PlainFile", [](const std::string&) { WriteFileBytes("ALIAS.SL2.tmp", Bytes(5000, 0x33)); }},
};

struct Moment {
  const char* Label;
  std::function<bool(const Call&)> (*When)();
};
void PrintTo(const Moment& m, std::ostream* os) { *os << m.Label; }

const Moment kMoments[] = {
    {"RightAfterTheCreate", [] { return std::function<bool(const Call&)>(AfterTheCreate); }},
    // In the middle of the one write of the new index: its first piece is
    // written (under the empty index's head), its own head is still to come.
    {"DuringTheWriteOfTheIndex", [] { return AfterWriteOfTheIndex(1); }},
};

class RenamedOverTest : public ::testing::TestWithParam<std::tuple<SwapCase, Moment, int16_t>> {};

// Whatever takes the name, at whatever moment: no byte of it changes, the
// run fills only its own file, and it ends with exit code 2 and says why
// instead of a summary.
TEST_P(RenamedOverTest, ChangesNoByteOfWhatTheNameLeadsTo) {
  const SwapCase& swap = std::get<0>(GetParam());
  const Moment& moment = std::get<1>(GetParam());
  int16_t nodes = std::get<2>(GetParam());
  Board b;
  Bytes user = b.Write(GenerateBoard(120, 5), nodes);
  TempDir elsewhere;
  std::string outside = elsewhere / "precious.dat";
  const Bytes precious(7000, 0x5A);
  WriteFileBytes(outside, precious);

  ChildResult r = RunOnSimulatedPlatform(b, false, [&] {
    simfiles::After(moment.When(), [&] {
      swap.Make(outside);
      if (rename("ALIAS.SL2.tmp", "ALIAS.SL2") != 0) std::abort();
    });
  });
  if (::testing::Test::HasFatalFailure()) return;

  EXPECT_EQ(r.ExitCode, 2);
  Lines want = Join(PreambleLines(false), AliasLines(ModelRun(user, false)));
  want.push_back("Index replaced: ALIAS.SL2 was renamed over during the run; run again");
  EXPECT_EQ(r.Output, CrLf(want));
  EXPECT_EQ(ReadFileBytes(b.User()), user);
  EXPECT_EQ(ReadFileBytes(outside), precious);
  if (std::string(swap.Label) == "PlainFile") {
    EXPECT_EQ(ReadFileBytes(b.Alias()), Bytes(5000, 0x33));
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, RenamedOverTest,
                         ::testing::Combine(::testing::ValuesIn(kSwaps), ::testing::ValuesIn(kMoments),
                                            ::testing::Values(int16_t{1}, int16_t{2})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) + "_" +
                                  std::get<1>(info.param).Label + (std::get<2>(info.param) == 1 ? "_SingleNode"
                                                                                               : "_Multinode");
                         });

// ---- A file changed between a check and the lock that follows it -----------

struct WindowCase {
  const char* Label;
  // Done right after the create of ALIAS.SL2 (USER.SL2 was checked before
  // it, and the run is about to open it again), or, for a change of
  // ALIAS.SL2, right after that open of USER.SL2 (the create is done and
  // the locks are still to be taken).
  void (*Change)(const Board& b, const Bytes& user);
  Lines Tail;         // after the preamble ("" for the whole run's lines)
  int ExitCode;
  bool OldIndexBack;  // the old index put back (else the whole run's)
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.Label; }

// A foreign file of another layout, and a whole index of this board with
// free records past its end, as another program might write them.
Bytes OtherLayout() {
  Bytes foreign(4000, 0);
  foreign[0] = 10;
  foreign[2] = 128;   // RecordSize 128
  foreign[4] = 0x10;  // DataOffset 16
  return foreign;
}

const WindowCase kWindows[] = {
    {"UserFileCut", [](const Board& b, const Bytes&) { ASSERT_EQ(truncate(b.User().c_str(), 100), 0); },
     {"Invalid file USER.SL2: records begin at byte 268, beyond the end of the file"}, 2, true},
    {"UserLayoutChanged",
     [](const Board& b, const Bytes& user) {
       Bytes changed = user;
       changed[2] = 128;  // RecordSize 128
       changed[3] = 0;
       WriteFileBytes(b.User(), changed);
     },
     {"Invalid file USER.SL2: record size 128, expected 256"}, 2, true},
    {"UserFileGone", [](const Board& b, const Bytes&) { ASSERT_EQ(unlink(b.User().c_str()), 0); },
     {"Could not open user file"}, 1, true},
    {"IndexWrittenIntoTheNewFile",
     [](const Board& b, const Bytes& user) {
       Bytes whole = ModelRun(user, false).Alias;
       whole.resize(whole.size() + 10 * 256, 0xFF);
       WriteFileBytes(b.Alias(), whole);
     },
     {""}, 0, false},
    {"OtherLayoutWrittenIntoTheNewFile", [](const Board& b, const Bytes&) { WriteFileBytes(b.Alias(), OtherLayout()); },
     {""}, 0, false},
    // Headers as the create wrote them, but a record more behind them.
    {"RecordAppendedToTheNewFile",
     [](const Board& b, const Bytes&) {
       Bytes grown = ReadFileBytes(b.Alias());
       grown.resize(grown.size() + 256, 0);
       WriteFileBytes(b.Alias(), grown);
     },
     {""}, 0, false},
};

class WindowTest : public ::testing::TestWithParam<std::tuple<WindowCase, int16_t>> {};

// USER.SL2 is checked again once it is open for the walk, and the new
// ALIAS.SL2 once both locks are held: a USER.SL2 changed in between stops
// the run with its line and puts the old index back; an ALIAS.SL2 that
// another program filled in between is emptied and built whole.
TEST_P(WindowTest, TheSecondCheckSeesTheChange) {
  const WindowCase& c = std::get<0>(GetParam());
  int16_t nodes = std::get<1>(GetParam());
  Board b;
  Bytes user = b.Write(SampleBoard(), nodes);
  TempDir other;
  ASSERT_TRUE(WriteUserFile(other / "USER.SL2", {UserOf("Old Timer", "Oldie")}).Written);
  const Bytes old = ModelRun(ReadFileBytes(other / "USER.SL2"), false).Alias;
  WriteFileBytes(b.Alias(), old);

  bool indexChange = c.ExitCode == 0;
  auto userOpens = std::make_shared<int>(0);
  auto afterTheRunsOpenOfUserFile = [userOpens](const Call& call) {
    return call.What == Kind::Open && call.Name.ends_with("USER.SL2") && call.Answer == 0 && ++*userOpens == 2;
  };
  ChildResult r = RunOnSimulatedPlatform(b, true, [&] {
    std::function<bool(const Call&)> when = AfterTheCreate;
    if (indexChange) when = afterTheRunsOpenOfUserFile;
    simfiles::After(when, [&] { c.Change(b, user); });
  });
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  ExpectedRun whole = ModelRun(user, true);
  Lines want = c.ExitCode == 0 ? whole.Lines : c.Tail;
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), want)));
  EXPECT_EQ(ReadFileBytes(b.Alias()), c.OldIndexBack ? old : whole.Alias);
  if (c.ExitCode == 0) {
    EXPECT_EQ(ReadFileBytes(b.User()), whole.User);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowTest,
                         ::testing::Combine(::testing::ValuesIn(kWindows), ::testing::Values(int16_t{1}, int16_t{2})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) +
                                  (std::get<1>(info.param) == 1 ? "_SingleNode" : "_Multinode");
                         });

// Another program cuts USER.SL2 to nothing (a restore under way, say) right
// after the run's second check of its layout, before the records are
// counted: counted below its DataOffset the file would give a negative
// number of records, and the run takes it as empty.
TEST(UserFileCutAfterItsSecondCheck, CountsAsEmpty) {
  Board b;
  b.Write(SampleBoard(), 1);
  ChildResult r = RunOnSimulatedPlatform(b, false, [] {
    auto created = std::make_shared<bool>(false);
    simfiles::After(
        [created](const Call& c) {
          if (AfterTheCreate(c)) *created = true;
          return *created && c.What == Kind::Size && c.Name.ends_with("USER.SL2");
        },
        [] {
          if (truncate("USER.SL2", 0) != 0) std::abort();
        });
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(false), {"", "0 users processed", "0 aliases found"})));
  EXPECT_EQ(ReadFileBytes(b.Alias()), FreshAliasFile());
}

// ---- The board's node at work on a single-node board -----------------------

// The board's one node adds a user and enters an alias the way the
// board's programs do (allocation from the free list, the record, the
// links, the tree header last), taking no locks, through handles of its
// own.
void NodeAddsUser(const std::string& name, const std::string& alias) {
  UserRecord record;
  record.Bytes[kUserName] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size(); ++i) record.Bytes[kUserName + 1 + i] = static_cast<uint8_t>(name[i]);
  record.Bytes[kUserAlias] = static_cast<uint8_t>(alias.size());
  for (size_t i = 0; i < alias.size(); ++i) record.Bytes[kUserAlias + 1 + i] = static_cast<uint8_t>(alias[i]);
  AliasRecord entry;
  BuildAliasRecord(record.Bytes, entry);

  RecordFile users = ClosedRecordFile;
  AssignFile(users.File, "USER.SL2");
  if (!OpenRecordFile(users)) std::abort();
  RecordNumber at = 0;
  TreeInsert(users, record.Bytes, CompareName, 0, at);
  CloseRecordFile(users);
  if (at == 0) std::abort();

  RecordFile aliases = ClosedRecordFile;
  AssignFile(aliases.File, "ALIAS.SL2");
  if (!OpenRecordFile(aliases)) std::abort();
  TreeInsert(aliases, entry.Bytes, CompareAlias, 0, at);
  CloseRecordFile(aliases);
  if (at == 0) std::abort();
}

// Three batches; twice between them the node adds a user with an alias.
// The walks come from memory but are checked against the files: the node's
// records are neither handed out again nor overwritten, its aliases stay
// in the index, and a later user whose alias is the node's new name is
// rejected by the name test.
TEST(SingleNodeBoard, NodeAddingUsersDuringTheRunKeepsItsAliases) {
  Board b;
  std::vector<BoardUser> users = GenerateBoard(700, 8);
  users[650].Alias = "Zara Node";  // the name the node adds after the first batch
  b.Write(users, 1);

  ChildResult r = RunOnSimulatedPlatform(b, true, [] {
    simfiles::After(AfterBatchFrom(256), [] { NodeAddsUser("Zara Node", "Nodealias One"); });
    simfiles::After(AfterBatchFrom(511), [] { NodeAddsUser("Yuri Node", "Nodealias Two"); });
  });

  EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(r.Output.size() > 300 ? r.Output.size() - 300 : 0);
  std::string rejected = "Name: " + users[650].Name + std::string(26 - users[650].Name.size(), ' ') +
                         "Alias: Zara Node                 * NOT ADDED *\r\n";
  EXPECT_NE(r.Output.find(rejected), std::string::npos) << "the name test did not see the node's new name";
  EXPECT_EQ(SoundAndWhole(b), "");
  RecordFileImage index = ReadRecordFileImage(b.Alias());
  int nodeAliases = 0;
  for (const auto& record : index.Records)
    if (record[0] == 0 && RecordAlias(record).rfind("Nodealias", 0) == 0) ++nodeAliases;
  EXPECT_EQ(nodeAliases, 2);
}

// The run's n-th look (from 1) at `file` on a single-node board: the read
// of its record and tree headers. The walk's read of USER.SL2 looks once
// and looks again before the walk; ALIAS.SL2 is looked at once before the
// read; then each file once as each batch begins, USER.SL2 first.
std::function<bool(const Call&)> AfterLook(const char* file, int n) {
  auto seen = std::make_shared<int>(0);
  return [file, n, seen](const Call& c) {
    return c.What == Kind::Read && c.Name.ends_with(file) && c.Offset == 0 && c.Count == 24 && ++*seen == n;
  };
}

// A board of 700 users whose aliases are all their own (no alias equals a
// name or another alias), so that no rejection makes the run look again
// before the moments below.
std::vector<BoardUser> OwnAliases() {
  std::vector<BoardUser> users;
  for (int i = 0; i < 700; ++i) {
    char name[16], alias[16];
    std::snprintf(name, sizeof name, "User %03d", i);
    std::snprintf(alias, sizeof alias, "Alias %03d", i);
    users.push_back(UserOf(name, alias));
  }
  return users;
}

std::string AliasLine(const std::string& name, const std::string& alias, bool added) {
  return "Name: " + name + std::string(26 - name.size(), ' ') + "Alias: " + alias +
         std::string(26 - alias.size(), ' ') + (added ? "\r\n" : "* NOT ADDED *\r\n");
}

struct LookCase {
  const char* Label;
  size_t User;          // a user of the next batch, whose alias is NodeAlias or NodeName
  bool TakesTheName;    // that alias is the node's new name, else its alias
  const char* File;     // the node acts right after the run's look at it
  int Look;
  const char* NodeName;
  const char* NodeAlias;
};
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.Label; }

const LookCase kLooks[] = {
    // While the run tests the first batch (right after its look at
    // ALIAS.SL2 as that batch began), the node adds a user: as the second
    // batch begins the run looks at USER.SL2 again, and a user there whose
    // alias is the node's new name is rejected by the name test.
    {"NameBeforeTheNextBatch", 400, true, "ALIAS.SL2", 2, "Zara Node", "Nodealias"},
    // Between the two looks as the second batch begins the node enters an
    // alias: seen in ALIAS.SL2 right after, it goes into the index ahead
    // of that batch's aliases, so a user of the batch with the same alias
    // finds it taken, as the node's insert into the file would have.
    {"AliasBetweenTheLooks", 300, false, "USER.SL2", 4, "Yuri Node", "Shared Alias"},
};

class BatchLookTest : public ::testing::TestWithParam<LookCase> {};

TEST_P(BatchLookTest, SeesWhatTheNodeDidBeforeTheBatch) {
  const LookCase& c = GetParam();
  Board b;
  std::vector<BoardUser> users = OwnAliases();
  std::string taken = c.TakesTheName ? c.NodeName : c.NodeAlias;
  users[c.User].Alias = taken;
  b.Write(users, 1);
  ChildResult r = RunOnSimulatedPlatform(b, false, [&c] {
    simfiles::After(AfterLook(c.File, c.Look), [&c] { NodeAddsUser(c.NodeName, c.NodeAlias); });
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(r.Output.size() > 300 ? r.Output.size() - 300 : 0);
  EXPECT_NE(r.Output.find(AliasLine(users[c.User].Name, taken, false)), std::string::npos);
  // The node's alias is in the index with its user's name, and only there.
  RecordFileImage index = ReadRecordFileImage(b.Alias());
  std::vector<std::string> holders;
  for (const auto& record : index.Records)
    if (record[0] == 0 && RecordAlias(record) == c.NodeAlias) holders.push_back(RecordName(record));
  EXPECT_EQ(holders, std::vector<std::string>{c.NodeName});
}

INSTANTIATE_TEST_SUITE_P(SingleNodeBoard, BatchLookTest, ::testing::ValuesIn(kLooks),
                         [](const auto& info) { return std::string(info.param.Label); });

// Over an old index of 16 entries (one free record left), the node's first
// entry takes that record and its second grows the file past what the
// run kept of it: both are found, and go into the new index.
TEST(SingleNodeBoard, NodeEntriesBeyondTheKeptCopyAreTaken) {
  Board b;
  std::vector<BoardUser> users = OwnAliases();
  Bytes user = b.Write(users, 1);
  std::vector<BoardUser> earlier(users.begin(), users.begin() + 16);
  TempDir other;
  ASSERT_TRUE(WriteUserFile(other / "USER.SL2", earlier).Written);
  const Bytes old = ModelRun(ReadFileBytes(other / "USER.SL2"), false).Alias;
  ASSERT_EQ(old.size(), 268u + 17 * 256);
  b.Put(user, &old);
  ChildResult r = RunOnSimulatedPlatform(b, false, [] {
    simfiles::After(AfterLook("ALIAS.SL2", 2), [] {
      NodeAddsUser("Zara Node", "Nodealias One");
      NodeAddsUser("Yuri Node", "Nodealias Two");
    });
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(r.Output.size() > 300 ? r.Output.size() - 300 : 0);
  RecordFileImage index = ReadRecordFileImage(b.Alias());
  std::vector<std::string> nodeEntries;
  for (const auto& record : index.Records)
    if (record[0] == 0 && RecordAlias(record).rfind("Nodealias", 0) == 0)
      nodeEntries.push_back(RecordName(record) + "/" + RecordAlias(record));
  EXPECT_EQ(nodeEntries, (std::vector<std::string>{"Zara Node/Nodealias One", "Yuri Node/Nodealias Two"}));
  EXPECT_EQ(SoundAndWhole(b), "");
}

// The node renames a user in place (the sysop edits the name) while the
// run tests the batch: a later alias equal to the old name, which no user
// holds any more, is looked at again before it is rejected, and entered.
TEST(SingleNodeBoard, ANameTheNodeChangedNoLongerRejects) {
  Board b;
  std::vector<BoardUser> users = OwnAliases();
  users[50].Alias = "";  // its entry would carry the name as the batch read it
  users[100].Alias = users[50].Name;
  b.Write(users, 1);
  ChildResult r = RunOnSimulatedPlatform(b, false, [] {
    simfiles::After(AfterLook("ALIAS.SL2", 2), [] {
      // "User 050" becomes "User 050a", still between its neighbours.
      DosFile f;
      AssignFile(f, "USER.SL2");
      if (DosReset(f, 1) != DosOk) std::abort();
      uint8_t name[2] = {9, 'a'};
      if (DosSeek(f, 268 + 50 * 256 + kUserName) != DosOk || DosBlockWrite(f, name, 1) != DosOk) std::abort();
      if (DosSeek(f, 268 + 50 * 256 + kUserName + 9) != DosOk || DosBlockWrite(f, name + 1, 1) != DosOk)
        std::abort();
      DosClose(f);
    });
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(r.Output.size() > 300 ? r.Output.size() - 300 : 0);
  EXPECT_NE(r.Output.find(AliasLine(users[100].Name, users[50].Name, true)), std::string::npos)
      << "rejected on the name as it was";
  EXPECT_EQ(SoundAndWhole(b), "");
}

// The node adds a user right after the run counted the records, before
// its read: the file grows behind them (the free list was empty). That
// user is the node's: the run prints no line for it and, with -P, never
// purges it; its alias goes into the index as the node entered it.
TEST(SingleNodeBoard, AUserAddedBehindTheRecordsCountedIsTheNodes) {
  Board b;
  b.Write(OwnAliases(), 1);
  ChildResult r = RunOnSimulatedPlatform(b, true, [] {
    auto looked = std::make_shared<bool>(false);
    auto first = AfterLook("ALIAS.SL2", 1);
    simfiles::After(
        [looked, first](const Call& c) {
          if (first(c)) *looked = true;
          return *looked && c.What == Kind::Size && c.Name.ends_with("USER.SL2");
        },
        [] { NodeAddsUser("Zara Node", "Nodealias"); });
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(r.Output.size() > 300 ? r.Output.size() - 300 : 0);
  EXPECT_EQ(r.Output.find("Zara Node"), std::string::npos);
  EXPECT_NE(r.Output.find("\r\n700 users processed\r\n700 aliases found\r\n"), std::string::npos);
  RecordFileImage users = ReadRecordFileImage(b.User());
  ASSERT_GT(users.Records.size(), 700u);
  EXPECT_EQ(RecordName(users.Records[700]) + "/" + RecordAlias(users.Records[700]), "Zara Node/Nodealias");
  EXPECT_EQ(SoundAndWhole(b), "");
}

// How often the run read USER.SL2 whole (its first batch), written by the
// child at its end.
void WriteWholeReads() {
  int reads = 0;
  for (const Call& c : simfiles::Calls())
    reads += c.What == Kind::Read && c.Name.ends_with("USER.SL2") && c.Offset == 268 && c.Count == 255 * 256;
  WriteFileBytes("whole-reads.txt", Bytes(static_cast<size_t>(reads), 'x'));
}

// With -P and no node at work, the run's own purges are no change of the
// file to look at again: every rejection looks at USER.SL2, and finds it
// as the run left it, so the file is read whole once, not once a purge.
TEST(SingleNodeBoard, TheRunsOwnPurgesAreNoChangeToReadAgain) {
  Board b;
  std::vector<BoardUser> users = OwnAliases();
  for (int i = 20; i < 700; i += 40) users[static_cast<size_t>(i)].Alias = users[3].Name;
  b.Write(users, 1);
  ChildResult r = RunOnSimulatedPlatform(b, true, [] {}, WriteWholeReads);
  EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(r.Output.size() > 300 ? r.Output.size() - 300 : 0);
  EXPECT_NE(r.Output.find("\r\n17 duplicate aliases!\r\n"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(b.dir / "whole-reads.txt").size(), 1u);
  EXPECT_EQ(SoundAndWhole(b), "");
}

// A node adds a user with an alias between the create and the run's locks
// (on any board: the run holds no lock yet). The user is in USER.SL2 when
// the run reads it under its locks, so the alias is tested there in record
// order with the rest: an earlier user's equal alias keeps its place, and
// the node's entry in the file the run replaces does not outrank it.
TEST(NodeEntryBeforeTheLocks, IsTestedInRecordOrder) {
  for (int16_t nodes : {int16_t{1}, int16_t{2}}) {
    SCOPED_TRACE(nodes);
    Board b;
    std::vector<BoardUser> users = GenerateBoard(300, 8);
    users[280].Alias = "Nodealias";
    b.Write(users, nodes);
    ChildResult r = RunOnSimulatedPlatform(b, true, [] {
      // The run's open of USER.SL2 after the create, before its locks.
      auto opens = std::make_shared<int>(0);
      simfiles::After(
          [opens](const Call& c) {
            return c.What == Kind::Open && c.Name.ends_with("USER.SL2") && c.Answer == 0 && ++*opens == 2;
          },
          [] { NodeAddsUser("Zara Node", "Nodealias"); });
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(r.Output.size() > 300 ? r.Output.size() - 300 : 0);
    EXPECT_NE(r.Output.find("Name: " + users[280].Name + std::string(26 - users[280].Name.size(), ' ') +
                            "Alias: Nodealias                 \r\n"),
              std::string::npos);
    EXPECT_NE(r.Output.find("Name: Zara Node                 Alias: Nodealias                 * NOT ADDED *\r\n"
                            " - purged from user file\r\n"),
              std::string::npos);
    EXPECT_NE(r.Output.find("\r\n301 users processed\r\n"), std::string::npos);
    EXPECT_EQ(SoundAndWhole(b), "");
  }
}

// ---- A node's edit of a record the run purges ----------------------------

struct EditCase {
  const char* Label;
  void (*Edit)(uint8_t* record);
  bool Purged;  // the purge still clears the alias
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.Label; }

const EditCase kEdits[] = {
    // The user's last call, say: the node's bytes stay, the alias goes.
    {"OtherBytes", [](uint8_t* r) { r[100] = 0xAB, r[200] = 0xCD; }, true},
    // The user chose another alias: that one is theirs to keep.
    {"AliasChanged", [](uint8_t* r) {
       const char text[] = "Dora Own";
       r[kUserAlias] = 8;
       for (int i = 0; i < 8; ++i) r[kUserAlias + 1 + i] = static_cast<uint8_t>(text[i]);
     }, false},
    {"AliasCleared", [](uint8_t* r) { r[kUserAlias] = 0; }, false},
    {"UserDeleted", [](uint8_t* r) { r[kUserStatus] = 0xFF; }, false},
    // The record now holds another user.
    {"OtherUser", [](uint8_t* r) { r[kUserName + 1] = 'X'; }, false},
};

constexpr int32_t kEditedRecord = 7;
constexpr uint32_t kPlace = 268 + (kEditedRecord - 1) * 256;

// A run's lines with the purge line of record 7 (Dora Finch's) in place
// of `instead`.
Lines WithoutEditedRecordsPurge(Lines lines, const Lines& instead = {}) {
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("Name: Dora Finch", 0) != 0) continue;
    auto at = lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    lines.insert(at, instead.begin(), instead.end());
    break;
  }
  return lines;
}

// A node's open of a board file, read and write, deny none: in the run's
// process, whose open mode a dry run has made read only.
DosCode OpenAsANode(DosFile& f) {
  uint8_t runs = FileMode;
  FileMode = 0x42;
  DosCode code = DosReset(f, 1);
  FileMode = runs;
  return code;
}

class PurgeAfterEditTest : public ::testing::TestWithParam<std::tuple<EditCase, int16_t, bool>> {};

// Record 7 (Dora Finch, alias Nightowl, held by an earlier user) is
// rejected. Between the batch read and its purge a node edits it, under
// the record's region lock on a multinode board. The purge takes the same
// lock, reads the record again and clears the alias only in the record it
// just read, and only if it still holds that user and that alias. A dry
// run takes the lock and reads the record again too, and says it would
// purge exactly where the run would; it writes nothing.
TEST_P(PurgeAfterEditTest, KeepsWhatTheNodeWrote) {
  const auto& [edit, nodes, dryRun] = GetParam();
  Board b;
  Bytes user = b.Write(SampleBoard(), nodes);
  ExpectedRun model = ModelRun(user, !dryRun);

  ChildResult r = RunOnSimulatedPlatform(b, true, [&, edit = edit, dryRun = dryRun] {
    simfiles::After(AfterBatchFrom(1), [&] {
      // The run holds the header lock: the node opens the file plainly and
      // locks only the record.
      RecordFile node = ClosedRecordFile;
      AssignFile(node.File, "USER.SL2");
      if (OpenAsANode(node.File) != DosOk) std::abort();
      node.IsOpen = true;
      if (!LockRecordRegion(node, kPlace, 256)) std::abort();
      uint8_t record[256];
      ReadBlock(node.File, record, kPlace, 256);
      edit.Edit(record);
      WriteBlock(node.File, record, kPlace, 256);
      UnlockRecordRegion(node, kPlace, 256);
      CloseRecordFile(node);
    });
    // The run's own lock of the record, as the node takes it.
    simfiles::After(
        [](const Call& c) { return c.What == Kind::Lock && c.Offset == kPlace && c.Count == 256 && c.Answer == 0; },
        [] { WriteFileBytes("record-locked", {}); });
    // By the first commit after the purge's read of the record (the node's
    // read, in a step, is not counted; a dry run commits nothing: by the
    // first close) the record is another node's to lock again.
    auto reads = std::make_shared<int>(0);
    simfiles::After(
        [reads, dryRun](const Call& c) {
          if (c.What == Kind::Read && c.Offset == kPlace && c.Count == 256) ++*reads;
          return c.What == (dryRun ? Kind::Close : Kind::Commit) && *reads == 1;
        },
        [] {
      DosFile node;
      AssignFile(node, "USER.SL2");
      if (OpenAsANode(node) != DosOk) std::abort();
      if (DosLockRegion(node.Handle, 0, kPlace, 256) == DosOk) {
        WriteFileBytes("record-free", {});
        DosLockRegion(node.Handle, 1, kPlace, 256);
      }
      DosClose(node);
    });
  }, nullptr, dryRun);

  EXPECT_EQ(r.ExitCode, 0);
  // A single-node board's programs lock nothing, so neither does the purge.
  EXPECT_EQ(FileExists(b.dir / "record-locked"), nodes == 2);
  EXPECT_TRUE(FileExists(b.dir / "record-free"));
  // The node's record as it left it, with the alias cleared when purged.
  Bytes want = model.User;
  uint8_t* record = want.data() + kPlace;
  std::copy(user.begin() + kPlace, user.begin() + kPlace + 256, record);
  edit.Edit(record);
  if (edit.Purged && !dryRun) record[kUserAlias] = 0;
  EXPECT_EQ(ReadFileBytes(b.User()), want);
  // The purge line of record 7 only when it was purged (or would be).
  Lines lines = ModelRun(user, true).Lines;
  if (!edit.Purged) lines = WithoutEditedRecordsPurge(lines);
  if (dryRun) std::replace(lines.begin(), lines.end(), std::string(" - purged from user file"),
                           std::string(" - would be purged from user file"));
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true, dryRun), lines)));
}

// A node locks record 7 right after the batch read and holds it through
// every attempt of the purge's lock, and on to the run's end: the purge is
// given up with the LOCK report, the record stays as the node holds it, no
// purge line claims it, and the run goes on to its summary.
TEST(PurgeOfARecordHeldThroughEveryAttempt, IsGivenUpAndChangesNothing) {
  Board b;
  Bytes user = b.Write(SampleBoard(), 2);
  ExpectedRun model = ModelRun(user, true);
  ChildResult r = RunOnSimulatedPlatform(b, true, [] {
    simfiles::After(AfterBatchFrom(1), [] {
      // An open of the node's own (in this process, a lock through another
      // open conflicts as between processes), never closed.
      static DosFile node;
      AssignFile(node, "USER.SL2");
      if (DosReset(node, 1) != DosOk || DosLockRegion(node.Handle, 0, kPlace, 256) != DosOk) std::abort();
    });
  });
  EXPECT_EQ(r.ExitCode, 0);
  Bytes want = model.User;
  std::copy(user.begin() + kPlace, user.begin() + kPlace + 256, want.begin() + kPlace);
  EXPECT_EQ(ReadFileBytes(b.User()), want);
  EXPECT_EQ(ReadFileBytes(b.Alias()), model.Alias);
  EXPECT_EQ(r.Output,
            CrLf(Join(PreambleLines(true), WithoutEditedRecordsPurge(model.Lines, {"LOCK Error 33 on file USER.SL2"}))));
}

// A break (SIGTERM, as a shutdown sends it) that comes while the first
// purge writes its record: the purge is made, so its line still goes out,
// and the run ends with 255 before the next alias line.
TEST(BreakDuringAPurge, StillPrintsThePurgesLine) {
  Board b;
  Bytes user = b.Write(SampleBoard(), 2);
  ExpectedRun model = ModelRun(user, true);
  ChildResult r = RunOnSimulatedPlatform(b, true, [] {
    simfiles::After([](const Call& c) { return c.What == Kind::Write && c.Name.ends_with("USER.SL2"); },
                    [] { raise(SIGTERM); });
  });
  EXPECT_EQ(r.ExitCode, 255);
  // The model's lines up to its first purge line, that one included.
  Lines lines = model.Lines;
  auto purge = std::find(lines.begin(), lines.end(), " - purged from user file");
  ASSERT_NE(purge, lines.end());
  lines.erase(purge + 1, lines.end());
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), lines)));
  // USER.SL2 with that one purge made.
  Bytes want = user;
  size_t cleared = 0;
  for (size_t i = 0; i < want.size() && cleared == 0; ++i)
    if (want[i] != model.User[i]) want[i] = model.User[i], cleared = i;
  EXPECT_NE(cleared, 0u);
  EXPECT_EQ(ReadFileBytes(b.User()), want);
}

INSTANTIATE_TEST_SUITE_P(Edits, PurgeAfterEditTest,
                         ::testing::Combine(::testing::ValuesIn(kEdits), ::testing::Values(int16_t{1}, int16_t{2}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) +
                                  (std::get<1>(info.param) == 1 ? "_SingleNode" : "_Multinode") +
                                  (std::get<2>(info.param) ? "_DryRun" : "");
                         });

// ---- An outside file linked in as ALIAS.SL2 around the create's looks ------

// What another program does to the name ALIAS.SL2 (the working directory
// is the board's) at one of the create's moments.
enum class NameAct : uint8_t { None, Unlink, LinkOutside, LinkOut };
struct LinkRace {
  const char* Label;
  bool StartLinked;  // ALIAS.SL2 begins as a second name of the outside file
  NameAct At[6];     // by files::CreateStep
  bool AtTheWrite;   // the race meets the write of the new index, not the create
};
void PrintTo(const LinkRace& c, std::ostream* os) { *os << c.Label; }

constexpr NameAct N = NameAct::None, U = NameAct::Unlink, L = NameAct::LinkOutside, O = NameAct::LinkOut;
//                                       Opened FileSeen NameSeen Cut FileSeenAfterCut NameSeenAfterCut
const LinkRace kLinkRaces[] = {
    // The outside file's second name is gone before the create looks at
    // what it opened: one link, but the name leads nowhere.
    {"UnlinkedRightAfterTheOpen", true, {U, N, N, N, N, N}, false},
    // Linked in again before the name is looked at: the name leads to it,
    // but it has two links by the second look.
    {"LinkedAgainForTheNameLook", true, {U, L, N, N, N, N}, false},
    // Linked in for the name's look alone: every look on its own passes;
    // the change time tells (and where the host's clock is coarse, the
    // look after the cut, with the bytes put back).
    {"LinkedForTheNameLookAlone", true, {U, L, U, N, N, N}, false},
    // The board's own index given a second name right after the cut that
    // begins the write of the new index: the look after the cut sees it,
    // the bytes the cut took go back, and the run ends as for an index
    // renamed over.
    {"IndexLinkedOutAtTheCut", false, {N, N, N, O, N, N}, true},
};

std::string outsideFile, linkedOut;
const LinkRace* race = nullptr;

// Whether this file system's change times tell a link made and removed at
// once (a host with coarse timestamps gives both the same tick).
bool FineChangeTimes(const std::string& dir) {
  std::string probe = dir + "/probe", second = dir + "/probe2";
  WriteFileBytes(probe, Bytes(1, 0));
  struct stat before, after;
  bool fine = stat(probe.c_str(), &before) == 0 && link(probe.c_str(), second.c_str()) == 0 &&
              unlink(second.c_str()) == 0 && stat(probe.c_str(), &after) == 0 &&
              (before.st_ctim.tv_sec != after.st_ctim.tv_sec || before.st_ctim.tv_nsec != after.st_ctim.tv_nsec);
  unlink(probe.c_str());
  return fine;
}

struct timespec ModifiedAt(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return st.st_mtim;
}

void Act(NameAct act) {
  switch (act) {
    case NameAct::None: return;
    case NameAct::Unlink: unlink("ALIAS.SL2"); return;
    // A link that fails would make the race another one: the child ends.
    case NameAct::LinkOutside:
      if (link(outsideFile.c_str(), "ALIAS.SL2") != 0) std::abort();
      return;
    case NameAct::LinkOut:
      if (link("ALIAS.SL2", linkedOut.c_str()) != 0) std::abort();
      return;
  }
}

void RaceStep(files::CreateStep step) { Act(race->At[static_cast<int>(step)]); }

class LinkRaceTest : public ::testing::TestWithParam<LinkRace> {};

// Whatever the racer does at whichever look, the create refuses (exit 1,
// "Could not create ALIAS.SL2"), or the write of the index stops before
// it changes a byte for good (exit 2); the outside file keeps every byte,
// and the board's old index is as it was.
TEST_P(LinkRaceTest, NoOutsideFileIsCut) {
  const LinkRace& c = GetParam();
  Board b;
  Bytes user = b.Write(SampleBoard(), 1);
  Bytes old = ModelRun(user, false).Alias;
  TempDir outside;
  outsideFile = outside / "precious";
  race = &c;
  linkedOut = outside / "linked-out";
  Bytes precious(3000);
  for (size_t i = 0; i < precious.size(); ++i) precious[i] = static_cast<uint8_t>(i * 7 + 1);
  WriteFileBytes(outsideFile, precious);
  struct timespec written = ModifiedAt(outsideFile);
  bool fine = FineChangeTimes(outside.Path);
  if (c.StartLinked) {
    ASSERT_EQ(link(outsideFile.c_str(), b.Alias().c_str()), 0);
  } else {
    WriteFileBytes(b.Alias(), old);
  }
  race = &c;
  ChildResult r = RunOnSimulatedPlatform(b, true, [] { files::SetCreateStepForTesting(RaceStep); });
  if (c.AtTheWrite) {
    ExpectedRun model = ModelRun(user, true);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Output, CrLf(Join(Join(PreambleLines(true), AliasLines(model)),
                                  {"Index replaced: ALIAS.SL2 was renamed over during the run; run again"})));
    user = model.User;
  } else {
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), {"Could not create ALIAS.SL2"})));
  }
  EXPECT_EQ(ReadFileBytes(outsideFile), precious);
  // Where the change times tell, the looks before the cut refuse it: the
  // outside file is never even cut and written back.
  struct timespec now = ModifiedAt(outsideFile);
  if (fine && c.StartLinked) {
    EXPECT_TRUE(now.tv_sec == written.tv_sec && now.tv_nsec == written.tv_nsec) << "the outside file was written";
  }
  EXPECT_EQ(ReadFileBytes(b.User()), user);
  if (!c.StartLinked) {
    EXPECT_EQ(ReadFileBytes(b.Alias()), old);
    EXPECT_EQ(ReadFileBytes(linkedOut), old);
  }
}

INSTANTIATE_TEST_SUITE_P(Races, LinkRaceTest, ::testing::ValuesIn(kLinkRaces),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- A directory of the data path swapped during the run -------------------

// The board keeps its files in DATA\, a link of the board's to the real
// directory. Right after the run has checked USER.SL2 (and before its
// create), the link is turned to another directory, which holds a copy of
// USER.SL2: the run goes on in the directory it started in, the other
// stays as it was, and the index is whole.
TEST(DataPathSwapped, TheRunKeepsToTheDirectoryItOpened) {
  for (int16_t nodes : {int16_t{1}, int16_t{2}}) {
    SCOPED_TRACE(nodes);
    Board b;
    ConfigFields config;
    config.NodeTotal = nodes;
    config.TimerMethod = 9;
    config.DataPath = "DATA\\";
    ASSERT_TRUE(WriteConfig(b.dir / "CONFIG.SL2", config));
    MakeDirectory(b.dir / "real");
    MakeDirectory(b.dir / "other");
    ASSERT_TRUE(WriteUserFile(b.dir / "real/USER.SL2", SampleBoard()).Written);
    Bytes user = ReadFileBytes(b.dir / "real/USER.SL2");
    WriteFileBytes(b.dir / "other/USER.SL2", user);
    ASSERT_EQ(symlink("real", (b.dir / "DATA").c_str()), 0);

    ChildResult r = RunOnSimulatedPlatform(b, true, [] {
      // The first close of USER.SL2 ends the run's check of it.
      auto done = std::make_shared<bool>(false);
      simfiles::After(
          [done](const Call& c) {
            if (*done || c.What != Kind::Close || !c.Name.ends_with("USER.SL2")) return false;
            return *done = true;
          },
          [] {
            unlink("DATA");
            if (symlink("other", "DATA") != 0) std::abort();
          });
    });
    ExpectedRun model = ModelRun(user, true);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(ReadFileBytes(b.dir / "real/ALIAS.SL2"), model.Alias);
    EXPECT_EQ(ReadFileBytes(b.dir / "real/USER.SL2"), model.User);
    EXPECT_FALSE(FileExists(b.dir / "other/ALIAS.SL2"));
    EXPECT_EQ(ReadFileBytes(b.dir / "other/USER.SL2"), user);
  }
}

}  // namespace
