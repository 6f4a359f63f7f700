// The whole program on real boards: standard output, exit code and the
// bytes of USER.SL2 and ALIAS.SL2 against what the board's rules give
// (alias_model), and the checker's verdict on both files. Boards of every
// batch boundary, the duplicate kinds, case and prefix variants, skipped
// records, over-long length bytes, damaged files, locks held by a second
// node, and two copies started together.
#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/app/alias_model.h"
#include "tests/support/board.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {


// "" when equal; else the sizes and the first byte that differs, so a
// failure does not print two whole files.
std::string Difference(const Bytes& got, const Bytes& want) {
  size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i)
    if (got[i] != want[i])
      return "byte " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  return "";
}

class AliasRunTest : public ::testing::Test {
 protected:
  std::string UserPath() const { return board.User(); }
  std::string AliasPath() const { return board.Alias(); }

  // A board in the test's directory, found there through CONFIG.SL2.
  // Multinode boards lock; timer 9 makes their waits cost nothing.
  Bytes WriteBoard(const std::vector<BoardUser>& users, const UserFileOptions& options = {}, int16_t nodes = 1,
                   uint8_t timer = 9) {
    board.Config(nodes, timer);
    return board.Users(users, options);
  }

  ProcessResult Run(bool purge) {
    ProcessOptions options;
    options.WorkingDirectory = dir.Path;
    options.TimeoutSeconds = 60;
    return RunProcess(ALIASIDX_BIN, purge ? std::vector<std::string>{"-P"} : std::vector<std::string>{}, options);
  }

  void ExpectSound(const std::string& path, const std::string& key) {
    ProcessResult check = RunProcess(CHECK_BIN, {path, key});
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
  }

  // One whole run against the model: output, exit code, both files.
  void ExpectWholeRun(const Bytes& user, bool purge) {
    ExpectedRun want = ModelRun(user, purge);
    ProcessResult r = Run(purge);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(purge), want.Lines)));
    EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), want.Alias), "") << "ALIAS.SL2";
    EXPECT_EQ(Difference(ReadFileBytes(UserPath()), want.User), "") << "USER.SL2";
    ExpectSound(AliasPath(), "--alias");
    ExpectSound(UserPath(), "--name");
  }

  // A run that stops: the lines after the preamble, the exit code, USER.SL2
  // untouched and the ALIAS.SL2 that is left sound (when one is left).
  void ExpectStop(const Bytes& user, const std::vector<std::string>& lines, int exitCode) {
    ProcessResult r = Run(false);
    EXPECT_EQ(r.ExitCode, exitCode);
    EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(false), lines)));
    EXPECT_EQ(Difference(ReadFileBytes(UserPath()), user), "") << "USER.SL2";
    if (FileExists(AliasPath())) ExpectSound(AliasPath(), "--alias");
  }

  // A sound index as a good earlier night left it (the sample board's),
  // to show that a run which refuses keeps it byte for byte.
  Bytes OldIndex() {
    TempDir other;
    EXPECT_TRUE(WriteUserFile(other / "USER.SL2", SampleBoard()).Written);
    return ModelRun(ReadFileBytes(other / "USER.SL2"), false).Alias;
  }

  Board board;
  const TempDir& dir = board.dir;
};

// ---- Boards of every batch boundary ---------------------------------

struct SizeCase {
  int32_t Records;
  bool Purge;
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.Records << (c.Purge ? " records, -P" : " records"); }

class BatchSizeTest : public AliasRunTest, public ::testing::WithParamInterface<SizeCase> {};

// 0; 1 to 255 in one batch; 256 as 255 + 1; 510 as 255 + 255; 511 as
// 255 + 255 + 1. The last record repeats the first one's alias, so a purge
// lands in the last batch, and record 256 (first of the second batch) is a
// deleted user with an alias.
TEST_P(BatchSizeTest, EveryRecordIsHandledOnceInRecordOrder) {
  const SizeCase& c = GetParam();
  std::vector<BoardUser> users = GenerateBoard(c.Records, 1000 + uint64_t(c.Records));
  if (c.Records >= 2) users.back().Alias = users.front().Alias;
  if (c.Records >= 256) users[255].Status = 1;
  Bytes user = WriteBoard(users);
  if (c.Records >= 2) {
    EXPECT_GT(ModelRun(user, c.Purge).Rejected, 0);
  }
  ExpectWholeRun(user, c.Purge);
}

INSTANTIATE_TEST_SUITE_P(Records, BatchSizeTest,
                         ::testing::Values(SizeCase{0, false}, SizeCase{1, true}, SizeCase{255, true},
                                           SizeCase{256, true}, SizeCase{510, false}, SizeCase{511, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.Records) + (info.param.Purge ? "Purge" : "");
                         });

// ---- A name tree out of order -----------------------------------------

// A name tree whose links break the board's order (a search tree no more,
// though every link is sound) answers the name test as its walk does:
// "Zed" hangs on the less side of "Mia", where no walk for it looks, so
// the alias "Zed" is no name to the run, on either kind of board.
TEST_F(AliasRunTest, ANameTreeOutOfOrderAnswersAsItsWalk) {
  for (int16_t nodes : {int16_t{1}, int16_t{2}}) {
    SCOPED_TRACE(nodes == 1 ? "single-node" : "multinode");
    Bytes user = WriteBoard({UserOf("Mia", ""), UserOf("Zed", ""), UserOf("Ann", "Zed")}, {}, nodes);
    // Inserted in record order, Zed hangs on Mia's greater side and Ann on
    // her less side: the two links swapped.
    ASSERT_EQ(GetInt32(user.data(), 268 + 1), 3);
    ASSERT_EQ(GetInt32(user.data(), 268 + 5), 2);
    PutInt32(user.data(), 268 + 1, 2);
    PutInt32(user.data(), 268 + 5, 3);
    WriteFileBytes(UserPath(), user);
    ProcessResult r = Run(false);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(false),
                                  {"Name: Ann                       Alias: Zed                       ", "",
                                   "3 users processed", "1 aliases found"})));
    RecordFileImage index = ReadRecordFileImage(AliasPath());
    ASSERT_FALSE(index.Records.empty());
    EXPECT_EQ(RecordName(index.Records[0]) + "/" + RecordAlias(index.Records[0]), "Ann/Zed");
  }
}

// ---- The growth of the index ----------------------------------------

// An insert that takes the last free record adds 16 at once: 16 entries
// leave one free record of 17, the 17th entry takes it and the file grows
// to 33. Boards entering a count on either side of those edges, against
// the model of the inserts one by one.
TEST_F(AliasRunTest, TheIndexGrowsByBlocksOf16AsTheInsertsGrowIt) {
  for (int32_t entered : {15, 16, 17, 32, 33}) {
    SCOPED_TRACE(std::to_string(entered) + " aliases entered");
    std::vector<BoardUser> users;
    for (int32_t i = 0; i < entered; ++i)
      users.push_back(UserOf("User " + std::to_string(100 + i), "Alias " + std::to_string(100 + i)));
    Bytes user = WriteBoard(users);
    ASSERT_EQ(ModelRun(user, false).Rejected, 0);
    ExpectWholeRun(user, false);
  }
}

// ---- Boards of chosen users -----------------------------------------

BoardUser RawLengths(BoardUser u, int name, int alias) {
  u.RawNameLength = name;
  u.RawAliasLength = alias;
  return u;
}

struct BoardCase {
  const char* Label;
  std::vector<BoardUser> Users;
  bool Purge;
  size_t OldAliasFile;  // bytes of an earlier ALIAS.SL2, 0 for none
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.Label; }

const std::string k25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";

const BoardCase kBoards[] = {
    BoardCase{"Sample", SampleBoard(), false, 0}, BoardCase{"SamplePurge", SampleBoard(), true, 0},
    // Own name, a later user's name, one alias three times; a deleted
    // user's name is in no tree and so is free to take.
    BoardCase{"DuplicateKinds",
              {UserOf("Ann Lee", "Ann Lee"), UserOf("Bob Ray", "Hal Ivy"), UserOf("Cy Dee", "Zap"),
               UserOf("Di Fox", "Zap"), UserOf("Ed Gil", "Zap"), UserOf("Old Nick", "Nick", 0xFF),
               UserOf("Ivy Jo", "Old Nick"), UserOf("Hal Ivy", "Bob Ray")},
              true, 0},
    // Every case and prefix variant is a key of its own; a name in
    // another case is no name.
    BoardCase{"CaseAndPrefix",
              {UserOf("Ann Lee", "Ace"), UserOf("Bo", "ACE"), UserOf("Cy", "Aces"), UserOf("Di", "ace"),
               UserOf("Ed", "Ac"), UserOf("Fay", "Ace "), UserOf("Gus", "ann lee"), UserOf("Hal", "Aces")},
              true, 0},
    // Deleted users are skipped and not counted, even with an alias;
    // users without an alias count and print nothing. An old, larger
    // index gives way to the fresh 524-byte file.
    BoardCase{"SkippedRecords",
              {UserOf("Ann", ""), UserOf("Bob", "Gone", 0xFF), UserOf("Cy", "Gone too", 1), UserOf("Di", ""),
               RawLengths(UserOf("Ed", "Hidden"), -1, 0), UserOf("Fay", "", 0x80)},
              false, 9000},
    // Length bytes above 25 read as 25, in the names, the aliases, the
    // name test and the alias test alike; the cut text is what is
    // printed and entered.
    BoardCase{"OverLongLengths",
              {RawLengths(UserOf(k25 + "Z", k25), 200, 255), RawLengths(UserOf("Bob", k25), -1, 26),
               RawLengths(UserOf("Cy", "Short"), -1, 40), RawLengths(UserOf("Di", k25), -1, 25),
               RawLengths(UserOf("Ed", k25 + "QQ"), -1, 255), RawLengths(UserOf("Fy", k25 + "Z"), 255, -1),
               UserOf("Gil", k25)},
              true, 0},
    // Bytes below the printable ones and from 80h on, behind a common
    // prefix: the shorter alias orders first, the bytes as unsigned.
    BoardCase{"BytesBehindACommonPrefix",
              {UserOf("Ann", "AB"), UserOf("Bob", std::string("AB\x01", 3)),
               UserOf("Cy", std::string("AB\x01\x02", 4)), UserOf("Di", "AB\xE9"), UserOf("Ed", "ABz"),
               UserOf("Fay", "A")},
              false, 0}};

// The same output and files on a single-node board (no locks, the files
// looked at again as each batch begins) and on a multinode one.
class BoardTest : public AliasRunTest, public ::testing::WithParamInterface<std::tuple<BoardCase, int16_t>> {};

TEST_P(BoardTest, OutputAndFilesFollowTheRules) {
  const auto& [c, nodes] = GetParam();
  if (c.OldAliasFile > 0) WriteFileBytes(AliasPath(), Bytes(c.OldAliasFile, 0x41));
  ExpectWholeRun(WriteBoard(c.Users, {}, nodes), c.Purge);
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardTest, ::testing::Combine(::testing::ValuesIn(kBoards), ::testing::Values(int16_t{1}, int16_t{2})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) +
                                  (std::get<1>(info.param) == 1 ? "SingleNode" : "Multinode");
                         });

// ---- Files the run refuses or cannot follow ---------------------------

struct DamageCase {
  const char* Label;
  uint16_t RecordSize;
  int32_t DataOffset;
  int32_t ThirdGreaterLink;  // patched into record 3's GreaterLink, 0 for none
  size_t CutTo;              // USER.SL2 cut to this many bytes, 0 for none
  std::vector<std::string> Lines;
  int ExitCode;
  bool FoundBeforeCreate;  // refused by USER.SL2's check, before ALIAS.SL2 is cut
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.Label; }

class DamageTest : public AliasRunTest, public ::testing::WithParamInterface<std::tuple<DamageCase, bool>> {};

// A chain Ann < Bob < Cal through GreaterLink; Ann's alias Zed walks it to
// the end, where the patched link leads. Over an old index (true) and over
// none (false).
TEST_P(DamageTest, StopsWithAReportAndLeavesUserFileAlone) {
  const auto& [c, oldIndex] = GetParam();
  UserFileOptions options;
  options.RecordSize = c.RecordSize;
  options.DataOffset = c.DataOffset;
  WriteBoard({UserOf("Ann", "Zed"), UserOf("Bob", ""), UserOf("Cal", "")}, options);
  Bytes user = ReadFileBytes(UserPath());
  if (c.ThirdGreaterLink != 0) PutInt32(user.data(), uint32_t(c.DataOffset + 2 * 256 + 5), c.ThirdGreaterLink);
  if (c.CutTo != 0) user.resize(c.CutTo);
  WriteFileBytes(UserPath(), user);
  // A refusal before the create keeps the board's old index, or its
  // absence; a failure during the walk puts the old index back, or leaves
  // the empty one where there was none: never a half-built index.
  Bytes old = OldIndex();
  if (oldIndex) WriteFileBytes(AliasPath(), old);
  ExpectStop(user, c.Lines, c.ExitCode);
  if (c.ExitCode == 0) {
    // An accepted edge: the run went through and built its index.
    EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), FreshAliasFile()), "");
  } else if (oldIndex) {
    EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), old), "");
  } else if (c.FoundBeforeCreate) {
    EXPECT_FALSE(FileExists(AliasPath()));
  } else {
    EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), FreshAliasFile()), "");
  }
}

const DamageCase kDamageCases[] = {
        DamageCase{"RecordSize128", 128, 268, 0, 0, {"Invalid file USER.SL2: record size 128, expected 256"}, 2, true},
        DamageCase{"DataOffsetBeyondEnd",
                   256,
                   99999,
                   0,
                   1000,
                   {"Invalid file USER.SL2: records begin at byte 99999, beyond the end of the file"},
                   2,
                   true},
        DamageCase{"RecordSize0", 0, 268, 0, 0, {"Could not open user file"}, 1, true},
        // The open needs room for the record prefix (6 bytes); the walk, 256.
        DamageCase{"RecordSize5", 5, 268, 0, 0, {"Could not open user file"}, 1, true},
        DamageCase{"RecordSize6", 6, 268, 0, 0, {"Invalid file USER.SL2: record size 6, expected 256"}, 2, true},
        DamageCase{"DataOffsetInsideHeader", 256, 5, 0, 0, {"Could not open user file"}, 1, true},
        DamageCase{"DataOffset11", 256, 11, 0, 0, {"Could not open user file"}, 1, true},
        // Records right behind the header, no header area: accepted.
        DamageCase{"DataOffset12", 256, 12, 0, 12, {"", "0 users processed", "0 aliases found"}, 0, false},
        // Records may begin at the very end (a board without users), not
        // one byte beyond it.
        DamageCase{"DataOffsetAtTheEnd", 256, 268, 0, 268, {"", "0 users processed", "0 aliases found"}, 0, false},
        DamageCase{"DataOffsetOneBeyondTheEnd",
                   256,
                   268,
                   0,
                   267,
                   {"Invalid file USER.SL2: records begin at byte 268, beyond the end of the file"},
                   2,
                   true},
        DamageCase{"LinkCycle", 256, 268, 1, 0, {"TREE Error on file USER.SL2: links form a cycle or leave the file"}, 2, false},
        DamageCase{"NegativeLink", 256, 268, -7, 0, {"TREE Error on file USER.SL2: links form a cycle or leave the file"}, 2, false},
        DamageCase{"LinkWrapsOntoHeader",
                   256,
                   268,
                   0x01000000,
                   0,
                   {"TREE Error on file USER.SL2: links form a cycle or leave the file"},
                   2,
                   false},
        DamageCase{"LinkPastTheEnd", 256, 268, 9999, 0, {"READ Error 100 on file USER.SL2"}, 2, false},
        // The last record a 32-bit offset reaches (it ends at byte
        // 2,147,483,404) may be named, and is past this file's end; the
        // next one would reach beyond 2 GiB.
        DamageCase{"LinkToTheLastRecordAnOffsetReaches", 256, 268, 8388606, 0, {"READ Error 100 on file USER.SL2"}, 2, false},
        DamageCase{"LinkOneRecordFurther",
                   256,
                   268,
                   8388607,
                   0,
                   {"TREE Error on file USER.SL2: links form a cycle or leave the file"},
                   2,
                   false},
        // Records from byte 255: record 8,388,607 ends exactly at 2^31 - 1,
        // and may be named; from byte 256 it ends a byte beyond.
        DamageCase{"LinkToARecordEndingAt2GiBLessOne", 256, 255, 8388607, 0, {"READ Error 100 on file USER.SL2"}, 2, false},
        DamageCase{"LinkToARecordEndingAt2GiB",
                   256,
                   256,
                   8388607,
                   0,
                   {"TREE Error on file USER.SL2: links form a cycle or leave the file"},
                   2,
                   false},
        // A bad copy or restore: the file ends inside Cal's record, which
        // Bob's link still names.
        DamageCase{"CutMidRecord", 256, 268, 0, 268 + 2 * 256 + 100, {"READ Error 100 on file USER.SL2"}, 2, false}};

INSTANTIATE_TEST_SUITE_P(Files, DamageTest, ::testing::Combine(::testing::ValuesIn(kDamageCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) +
                                  (std::get<1>(info.param) ? "OverAnOldIndex" : "NoIndexBefore");
                         });

// USER.SL2 cut short after its tree was built, after each of the sample
// board's records, with and without stray bytes of a record begun behind
// the cut: wherever the cut takes a record the name tree names, the run
// refuses with the READ report before any alias line, the old index byte
// for byte and no purge; a cut that takes only records the tree does not
// name leaves a file the run builds over (a partial record does not
// count). The checker calls each refused file a board a run refuses.
TEST_F(AliasRunTest, UserFileCutShortIsRefusedWhereverTheCutFalls) {
  Bytes whole = WriteBoard(SampleBoard());
  int32_t records = static_cast<int32_t>((whole.size() - 268) / 256);
  // The records the name tree reaches from its Root.
  std::vector<bool> inTree(static_cast<size_t>(records) + 1, false);
  std::vector<int32_t> pending = {GetInt32(whole.data(), 12)};
  while (!pending.empty()) {
    int32_t n = pending.back();
    pending.pop_back();
    if (n <= 0 || n > records || inTree[static_cast<size_t>(n)]) continue;
    inTree[static_cast<size_t>(n)] = true;
    pending.push_back(GetInt32(whole.data(), uint32_t(268 + (n - 1) * 256 + 1)));
    pending.push_back(GetInt32(whole.data(), uint32_t(268 + (n - 1) * 256 + 5)));
  }
  Bytes old = OldIndex();
  for (int32_t kept = 1; kept < records; ++kept) {
    for (size_t stray : {size_t{0}, size_t{100}}) {
      SCOPED_TRACE("cut after record " + std::to_string(kept) + ", " + std::to_string(stray) + " stray bytes");
      Bytes cut(whole.begin(), whole.begin() + 268 + kept * 256 + static_cast<long>(stray));
      WriteFileBytes(UserPath(), cut);
      WriteFileBytes(AliasPath(), old);
      bool named = false;
      for (int32_t n = kept + 1; n <= records; ++n) named = named || inTree[static_cast<size_t>(n)];
      ProcessResult r = Run(true);
      ProcessResult check = RunProcess(CHECK_BIN, {"--board", dir.Path});
      if (named) {
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), {"READ Error 100 on file USER.SL2"})));
        EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), old), "");
        EXPECT_EQ(Difference(ReadFileBytes(UserPath()), cut), "");
        EXPECT_EQ(check.ExitCode, 3) << check.Output;
      } else {
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
        EXPECT_NE(check.ExitCode, 3) << check.Output;
      }
    }
  }
}

// A write of the new index that stops after it has grown past the old one
// (a file size limit between the two, as a full disk would): the old
// index comes back at its own length, nothing of the new one behind it.
TEST_F(AliasRunTest, AStopLateInTheWriteOfTheIndexPutsTheSmallerOldIndexBackWhole) {
  std::vector<BoardUser> users = GenerateBoard(400, 21);
  Bytes user = WriteBoard(users);
  TempDir other;
  ASSERT_TRUE(WriteUserFile(other / "USER.SL2", {UserOf("Old Timer", "Oldie")}).Written);
  const Bytes old = ModelRun(ReadFileBytes(other / "USER.SL2"), false).Alias;
  WriteFileBytes(AliasPath(), old);
  const Bytes whole = ModelRun(user, false).Alias;
  ASSERT_LT(old.size() + 20000, whole.size());
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.FileSizeLimit = static_cast<long>(whole.size()) - 10000;
  ProcessResult r = RunProcess(ALIASIDX_BIN, {}, options);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(LastLine(r.Output), "WRITE Error 101 on file ALIAS.SL2");
  EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), old), "");
  EXPECT_EQ(Difference(ReadFileBytes(UserPath()), user), "");
}

// Where the create could keep no copy of the old index (here no scratch
// file: TMPDIR leads nowhere), a stop in the write puts nothing back: the
// file keeps what the write got down, the empty index's head over records
// nothing names, which the checker calls an interrupted run; the next run
// builds the index whole.
TEST_F(AliasRunTest, AStopInTheWriteWithNoCopyKeptPutsNothingBack) {
  std::vector<BoardUser> users = GenerateBoard(400, 21);
  Bytes user = WriteBoard(users);
  TempDir other;
  ASSERT_TRUE(WriteUserFile(other / "USER.SL2", {UserOf("Old Timer", "Oldie")}).Written);
  WriteFileBytes(AliasPath(), ModelRun(ReadFileBytes(other / "USER.SL2"), false).Alias);
  const Bytes whole = ModelRun(user, false).Alias;
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.SetEnv["TMPDIR"] = other / "none";
  options.FileSizeLimit = static_cast<long>(whole.size()) - 10000;
  ProcessResult r = RunProcess(ALIASIDX_BIN, {}, options);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(LastLine(r.Output), "WRITE Error 101 on file ALIAS.SL2");
  Bytes left = ReadFileBytes(AliasPath());
  ASSERT_GT(left.size(), FreshAliasFile().size());
  EXPECT_EQ(Difference(Bytes(left.begin(), left.begin() + static_cast<long>(FreshAliasFile().size())),
                       FreshAliasFile()),
            "");
  ProcessResult check = RunProcess(CHECK_BIN, {AliasPath(), "--alias"});
  EXPECT_EQ(check.ExitCode, 1) << check.Output;
  EXPECT_NE(check.Output.find("incomplete: an interrupted run"), std::string::npos) << check.Output;
  ExpectWholeRun(user, false);
}

// ---- Generated boards, single-node and multinode --------------------------

struct GeneratedCase {
  const char* Label;
  int32_t Users;
  bool Ascending;
  bool Reverse;  // the users in the opposite order: names and aliases descending
  bool Purge;
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const GeneratedCase& c, std::ostream* os) { *os << c.Label; }

class GeneratedRunTest : public AliasRunTest,
                         public ::testing::WithParamInterface<std::tuple<GeneratedCase, int16_t>> {};

// The index built in memory and written once against the model of the
// inserts one by one: output and both files the same as the rules give,
// on random boards and on chains (names and aliases in ascending or in
// descending order, many duplicates), with and without -P, with the locks
// real and without.
TEST_P(GeneratedRunTest, WholeRunFollowsTheRules) {
  const auto& [c, nodes] = GetParam();
  GenerateOptions options;
  options.Ascending = c.Ascending;
  options.DuplicateAliasPercent = 15;
  options.NameAliasPercent = 10;
  std::vector<BoardUser> users = GenerateBoard(c.Users, 3000 + uint64_t(c.Users), options);
  if (c.Reverse) std::reverse(users.begin(), users.end());
  ExpectWholeRun(WriteBoard(users, {}, nodes), c.Purge);
}

INSTANTIATE_TEST_SUITE_P(Boards, GeneratedRunTest,
                         ::testing::Combine(::testing::Values(GeneratedCase{"Random", 3000, false, false, true},
                                                              GeneratedCase{"RandomNoPurge", 1200, false, false, false},
                                                              GeneratedCase{"Chain", 2500, true, false, true},
                                                              GeneratedCase{"ChainDescending", 2500, true, true, true}),
                                            ::testing::Values(int16_t{1}, int16_t{2})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) +
                                  (std::get<1>(info.param) == 1 ? "SingleNode" : "Multinode");
                         });

class MultinodeDamageTest : public AliasRunTest, public ::testing::WithParamInterface<DamageCase> {};

// The damaged trees of DamageTest on a multinode board, where only the
// last alias's walk would meet the damage (Dee's LessLink is patched; only
// Da goes there): the whole tree is followed before the first alias is
// tested, so the same report comes before any alias line, exit code 2,
// USER.SL2 untouched, whatever alias would have walked there.
TEST_P(MultinodeDamageTest, IsRefusedBeforeAnyAlias) {
  const DamageCase& c = GetParam();
  Bytes sound = WriteBoard({UserOf("Ann", "Bo"), UserOf("Bob", "Ann"), UserOf("Cal", "Yew"), UserOf("Dee", "Da")}, {}, 2);
  Bytes user = sound;
  PutInt32(user.data(), uint32_t(268 + 3 * 256 + 1), c.ThirdGreaterLink);
  WriteFileBytes(UserPath(), user);
  ExpectStop(user, c.Lines, c.ExitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MultinodeDamageTest,
    ::testing::Values(
        DamageCase{"LinkCycle", 256, 268, 1, 0, {"TREE Error on file USER.SL2: links form a cycle or leave the file"}, 2, false},
        DamageCase{"NegativeLink", 256, 268, -7, 0, {"TREE Error on file USER.SL2: links form a cycle or leave the file"}, 2, false},
        DamageCase{"LinkPastTheEnd", 256, 268, 9999, 0, {"READ Error 100 on file USER.SL2"}, 2, false}),
    [](const auto& info) { return std::string(info.param.Label); });

// Started with standard output closed (as from some schedulers), the
// program must not be handed descriptor 1 for a board file: its console
// output would land over USER.SL2's first bytes.
TEST_F(AliasRunTest, ClosedStandardOutputLeavesTheFilesAlone) {
  std::vector<BoardUser> users = GenerateBoard(1500, 5);  // more than one console buffer of lines
  Bytes user = WriteBoard(users, {}, 2, 1);
  ExpectedRun want = ModelRun(user, false);
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  std::vector<std::string> args = {"-c", "exec \"$@\" >&-", "sh"};
  for (const std::string& word : ProgramUnderTest()) args.push_back(word);
  ProcessResult r = RunProcess("/bin/sh", args, options);
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(Difference(ReadFileBytes(UserPath()), user), "") << "USER.SL2";
  EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), want.Alias), "") << "ALIAS.SL2";
}

// ---- Locks and transfers refused by a second node -------------------

// USER.SL2's check gives up for want of its header: the LOCK line,
// "Could not open user file", no summary, exit code 1. Nothing was cut:
// the board keeps its old index.
TEST_F(AliasRunTest, UserHeaderHeldByAnotherNode) {
  Bytes user = WriteBoard(SampleBoard(), {}, 2);
  Bytes old = OldIndex();
  WriteFileBytes(AliasPath(), old);
  std::optional<HeldLock> held = HoldLock(UserPath());
  ASSERT_TRUE(held);
  ExpectStop(user, {"LOCK Error 33 on file USER.SL2", "Could not open user file"}, 1);
  ReleaseLock(*held);
  EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), old), "");
}

// A node that holds ALIAS.SL2's header keeps its file: the create is
// refused and nothing is cut.
TEST_F(AliasRunTest, AliasHeaderHeldByAnotherNode) {
  Bytes user = WriteBoard(SampleBoard(), {}, 2);
  Bytes old = ModelRun(user, false).Alias;
  WriteFileBytes(AliasPath(), old);
  std::optional<HeldLock> held = HoldLock(AliasPath());
  ASSERT_TRUE(held);
  ExpectStop(user, {"Could not create ALIAS.SL2"}, 1);
  ReleaseLock(*held);
  EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), old), "");
}

// Record 256 (a deleted user, in no tree) is locked by another program:
// the second batch cannot be read. No alias is tested, nothing purged and
// there is no summary. There was no index before the run, so the empty one
// the create made is left, not a half-built one.
TEST_F(AliasRunTest, RefusedBatchReadEndsTheRun) {
  std::vector<BoardUser> users = GenerateBoard(257, 77);
  users[255].Status = 0xFF;
  users[256].Alias = users[0].Alias;
  Bytes user = WriteBoard(users);
  std::optional<HeldLock> held = HoldLock(UserPath(), 268 + 255 * 256, 256);
  ASSERT_TRUE(held);
  ProcessResult r = Run(true);
  ReleaseLock(*held);
  // USER.SL2 is read whole before the first alias is tested: the run stops
  // before a line, a purge or a change of the index.
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), {"READ Error 33 on file USER.SL2"})));
  EXPECT_EQ(Difference(ReadFileBytes(UserPath()), user), "");
  EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), FreshAliasFile()), "");
}

// A purge that cannot be written is reported after its alias line, not
// announced as done; USER.SL2 keeps the alias.
TEST_F(AliasRunTest, RefusedPurgeWriteEndsTheRun) {
  Bytes user = WriteBoard({UserOf("Ann", "Zed"), UserOf("Bob", "Zed"), UserOf("Cal", "Yew")});
  RunningProcess holder = StartProcess(LOCK_HOLDER_BIN, {UserPath(), std::to_string(268 + 256), "256", "shared"});
  ASSERT_TRUE(WaitForLine(holder, "locked"));
  ProcessResult r = Run(true);
  FinishProcess(holder, SIGTERM);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), {"Name: Ann                       Alias: Zed                       ",
                                                 "Name: Bob                       Alias: Zed                       "
                                                 "* NOT ADDED *",
                                                 "WRITE Error 33 on file USER.SL2"})));
  EXPECT_EQ(Difference(ReadFileBytes(UserPath()), user), "");
  ExpectSound(AliasPath(), "--alias");
}

// Another node writes ALIAS.SL2 while this run waits for USER.SL2: a whole
// index of its own (with records past its end), or a file of another
// layout. Filling the index would reject every alias and, with -P, purge
// them all; the run empties the file again under both locks and builds
// the whole index itself.
struct WrittenIndexCase {
  const char* Label;
  Bytes (*Make)(const Bytes& user);  // what the other node writes, from the board's USER.SL2
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const WrittenIndexCase& c, std::ostream* os) { *os << c.Label; }

Bytes WholeIndexAndMore(const Bytes& user) {
  Bytes whole = ModelRun(user, false).Alias;
  whole.resize(whole.size() + 10 * 256, 0xFF);
  return whole;
}

Bytes OtherLayout(const Bytes&) {
  Bytes foreign(4000, 0);
  foreign[0] = 10;
  foreign[2] = 128;     // RecordSize 128
  foreign[4] = 0x10;    // DataOffset 16
  return foreign;
}

class IndexWrittenWhileWaitingTest : public AliasRunTest, public ::testing::WithParamInterface<WrittenIndexCase> {};

TEST_P(IndexWrittenWhileWaitingTest, IsBuiltAnew) {
  Bytes user = WriteBoard(SampleBoard(), {}, 2, 1);
  ExpectedRun want = ModelRun(user, true);
  Bytes other = GetParam().Make(user);
  std::optional<HeldLock> held = HoldLock(UserPath());
  ASSERT_TRUE(held);
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  RunningProcess run = StartProcess(ALIASIDX_BIN, {"-P"}, options);
  // Output goes out at the first wait: the create is done and the run
  // waits for USER.SL2's lock.
  ASSERT_TRUE(WaitForLine(run, "* Duplicate aliases will be purged from USER.SL2 *"));
  WriteFileBytes(AliasPath(), other);
  ReleaseLock(*held);
  ProcessResult r = FinishProcess(run);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), want.Lines)));
  EXPECT_EQ(Difference(ReadFileBytes(UserPath()), want.User), "") << "USER.SL2";
  EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), want.Alias), "") << "ALIAS.SL2";
}

INSTANTIATE_TEST_SUITE_P(Waiting, IndexWrittenWhileWaitingTest,
                         ::testing::Values(WrittenIndexCase{"WholeIndexWithRecordsPastItsEnd", WholeIndexAndMore},
                                           WrittenIndexCase{"OtherLayout", OtherLayout}),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- Copies at once ---------------------------------------------------

// Three copies with -P on one board, single-node and multinode, started
// together, with real waits. The run guard lets one work at a time: each
// other copy is refused at once ("Could not create ALIAS.SL2", exit 1,
// nothing changed) or, started after the first ended, runs whole again.
// Every round ends with exactly one run's ALIAS.SL2 and USER.SL2.
class CopiesTest : public AliasRunTest, public ::testing::WithParamInterface<int16_t> {};

TEST_P(CopiesTest, OneRunAtATimeOnABoard) {
  GenerateOptions generate;
  generate.DuplicateAliasPercent = 20;
  Bytes user = WriteBoard(GenerateBoard(1500, 5, generate), {}, GetParam(), 1);
  ExpectedRun once = ModelRun(user, true);
  ExpectedRun again = ModelRun(once.User, true);
  const std::string whole = CrLf(Join(PreambleLines(true), once.Lines));
  const std::string rerun = CrLf(Join(PreambleLines(true), again.Lines));
  const std::string refused = CrLf(Join(PreambleLines(true), {"Could not create ALIAS.SL2"}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    WriteFileBytes(UserPath(), user);
    ProcessOptions options;
    options.WorkingDirectory = dir.Path;
    std::vector<RunningProcess> copies;
    for (int i = 0; i < 3; ++i) copies.push_back(StartProcess(ALIASIDX_BIN, {"-P"}, options));
    int wholeRuns = 0;
    for (RunningProcess& p : copies) {
      ProcessResult r = FinishProcess(p);
      bool built = r.Output == whole || r.Output == rerun;
      EXPECT_TRUE(built || r.Output == refused) << r.Output;
      EXPECT_EQ(r.ExitCode, built ? 0 : 1);
      wholeRuns += r.Output == whole;
    }
    EXPECT_EQ(wholeRuns, 1);
    EXPECT_EQ(Difference(ReadFileBytes(AliasPath()), once.Alias), "");
    EXPECT_EQ(Difference(ReadFileBytes(UserPath()), once.User), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, CopiesTest, ::testing::Values(int16_t{1}, int16_t{2}),
                         [](const auto& info) { return info.param == 1 ? "SingleNode" : "Multinode"; });

}  // namespace
