// The one write of the new index against a kill (SIGKILL: nothing of the
// exit path runs). Killed right after any change of ALIAS.SL2 in that
// write, or in the put-back of the old index after the write failed, the
// run leaves ALIAS.SL2 sound, or in a state the checker calls an
// interrupted run, never damaged; the next run builds the index whole.
// Not killed, the write or the put-back ends with its commit.
// And an old index that is itself damaged or half written is never the
// one put back: the board gets the empty index instead; a sound one goes
// back whole, its keys compared as the board compares them.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/app/alias_model.h"
#include "tests/reliability/verdicts.h"
#include "tests/support/expected_lines.h"
#include "tests/support/sim_run.h"

namespace {

using simfiles::Call;
using simfiles::Kind;

bool ChangesTheIndex(const Call& c) {
  return c.Name.ends_with("ALIAS.SL2") && (c.What == Kind::Write || c.What == Kind::Truncate) && !c.Scripted;
}

// The third write of the new index (two pieces of its records are
// written) fails with a write fault.
void FailTheWrite() { simfiles::Add({Kind::Write, "ALIAS.SL2", DosWriteFault, 1, 0, 2}); }

// Counts the changes of ALIAS.SL2 from the first one on, or from the one
// after the failed write (`afterTheFault`); `killAt` > 0 ends the child
// with SIGKILL right after that one.
std::function<bool(const Call&)> Change(std::shared_ptr<int> seen, std::shared_ptr<bool> counting, bool afterTheFault,
                                        int killAt) {
  return [seen, counting, afterTheFault, killAt](const Call& c) {
    if (c.Scripted && c.What == Kind::Write) *counting = true;
    if (!afterTheFault) *counting = true;
    if (!*counting || !ChangesTheIndex(c)) return false;
    return ++*seen == killAt;
  };
}

int changes = 0;
// The changes counted, and what the run's last change of ALIAS.SL2 was: a
// commit ("c"), or a write or cut left on the host's buffers ("w").
void WriteChanges() {
  WriteFileBytes("changes.txt", Bytes(static_cast<size_t>(changes), 'x'));
  uint8_t last = '-';
  for (const simfiles::Change& c : simfiles::Journal())
    if (c.Name.ends_with("ALIAS.SL2")) last = c.What == simfiles::Change::Commit ? 'c' : 'w';
  WriteFileBytes("last-change.txt", Bytes(1, last));
}

struct KillCase {
  const char* Label;
  int16_t Nodes;
  bool InThePutBack;  // the write fails and the kills come in the put-back
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.Label; }

class IndexWriteKillTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(IndexWriteKillTest, LeavesASoundOrInterruptedFile) {
  const KillCase& kill = GetParam();
  Board b;
  b.Config(kill.Nodes);
  ASSERT_TRUE(WriteUserFile(b.User(), GenerateBoard(800, 5)).Written);
  const Bytes user = ReadFileBytes(b.User());
  ASSERT_TRUE(WriteUserFile(b.dir / "OLD.SL2", GenerateBoard(300, 6)).Written);
  const Bytes old = ModelRun(ReadFileBytes(b.dir / "OLD.SL2"), false).Alias;

  // The run, whole: its changes of the index, counted.
  b.Put(user, &old);
  auto seen = std::make_shared<int>(0);
  auto counting = std::make_shared<bool>(false);
  ChildResult r = RunOnSimulatedPlatform(
      b, true,
      [&] {
        simfiles::KeepJournal();
        if (kill.InThePutBack) FailTheWrite();
        simfiles::After(
            [seen, counting, &kill](const Call& c) {
              Change(seen, counting, kill.InThePutBack, 0)(c);
              changes = *seen;
              return false;
            },
            [] {});
      },
      WriteChanges);
  if (kill.InThePutBack) {
    ASSERT_EQ(r.ExitCode, 2) << r.Output;
    ASSERT_EQ(LastLine(r.Output), "WRITE Error 160 on file ALIAS.SL2");
    ASSERT_EQ(ReadFileBytes(b.Alias()), old);
  } else {
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
  // The new index, or the old one put back, is on the disk, not only in the
  // host's buffers, before the run ends.
  EXPECT_EQ(ReadFileBytes(b.dir / "last-change.txt"), Bytes(1, 'c'));
  const Bytes built = ModelRun(user, true).Alias;
  int total = static_cast<int>(ReadFileBytes(b.dir / "changes.txt").size());
  ASSERT_GT(total, 3);

  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("killed after change " + std::to_string(k) + " of " + std::to_string(total));
    b.Put(user, &old);
    auto count = std::make_shared<int>(0);
    auto armed = std::make_shared<bool>(false);
    ChildResult killed = RunOnSimulatedPlatform(b, true, [&] {
      if (kill.InThePutBack) FailTheWrite();
      simfiles::After(Change(count, armed, kill.InThePutBack, k), [] { raise(SIGKILL); });
    });
    EXPECT_EQ(killed.ExitCode, -1);
    // The old index as it was, an interrupted run or the new index whole:
    // never a fault, nor an empty index that only the comparison with
    // USER.SL2 would tell apart.
    Bytes alias = ReadFileBytes(b.Alias());
    RecordCheck check = CheckRecordFile(alias, alias.size(), kCheckAliasKey);
    EXPECT_TRUE(check.Sound()) << FirstFault(check);
    EXPECT_TRUE(alias == old || alias == built || check.Interrupted > 0) << alias.size() << " bytes";
    ChildResult next = RunOnSimulatedPlatform(b, true);
    EXPECT_EQ(next.ExitCode, 0) << next.Output;
    EXPECT_EQ(ReadFileBytes(b.Alias()), ModelRun(ReadFileBytes(b.User()), true).Alias);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, IndexWriteKillTest,
                         ::testing::Values(KillCase{"WriteSingleNode", 1, false}, KillCase{"WriteMultinode", 2, false},
                                           KillCase{"PutBackSingleNode", 1, true},
                                           KillCase{"PutBackMultinode", 2, true}),
                         [](const auto& info) { return std::string(info.param.Label); });

struct OldFile {
  const char* Label;
  void (*Spoil)(Bytes& index);
};
void PrintTo(const OldFile& c, std::ostream* os) { *os << c.Label; }

const OldFile kUnworthy[] = {
    // An insert linked its record and was killed before it counted it.
    {"InterruptedInsert", [](Bytes& index) { index[268 - 256 + 8]--; }},
    // A link of the alias tree leads back to the root.
    {"Cycle", [](Bytes& index) {
       index[268 + 1] = 1;  // record 1's LessLink names record 1
       index[268 + 2] = index[268 + 3] = index[268 + 4] = 0;
     }},
    // The root's alias again in the record that follows it in key order:
    // every link sound, the keys no longer strictly ascending.
    {"EqualKeys", [](Bytes& index) {
       auto link = [&index](int32_t n, uint32_t at) {
         return GetInt32(index.data(), uint32_t(268 + (n - 1) * 256) + at);
       };
       int32_t root = GetInt32(index.data(), 12);
       int32_t next = link(root, 5);
       if (next == 0) return;  // no greater side: the case spoils nothing, and fails
       while (link(next, 1) != 0) next = link(next, 1);
       for (uint32_t i = 0; i < 26; ++i)
         index[size_t(268 + (next - 1) * 256 + 43 + i)] = index[size_t(268 + (root - 1) * 256 + 43 + i)];
     }},
    // A record of the free list is in use.
    {"FreeListThroughARecordInUse", [](Bytes& index) {
       index[8] = 1;  // FreeHead names record 1, the root
       index[9] = index[10] = index[11] = 0;
     }},
};

class UnworthyOldIndexTest : public ::testing::TestWithParam<OldFile> {};

// A write of the new index that fails puts the empty index back, not the
// spoilt one.
TEST_P(UnworthyOldIndexTest, IsNotPutBack) {
  Board b;
  b.Config(2);
  ASSERT_TRUE(WriteUserFile(b.User(), GenerateBoard(800, 5)).Written);
  const Bytes user = ReadFileBytes(b.User());
  ASSERT_TRUE(WriteUserFile(b.dir / "OLD.SL2", GenerateBoard(40, 6)).Written);
  Bytes old = ModelRun(ReadFileBytes(b.dir / "OLD.SL2"), false).Alias;
  GetParam().Spoil(old);
  b.Put(user, &old);
  ChildResult r = RunOnSimulatedPlatform(b, true, FailTheWrite);
  EXPECT_EQ(r.ExitCode, 2) << r.Output;
  EXPECT_EQ(ReadFileBytes(b.Alias()), FreshAliasFile());
}

INSTANTIATE_TEST_SUITE_P(Spoilt, UnworthyOldIndexTest, ::testing::ValuesIn(kUnworthy),
                         [](const auto& info) { return std::string(info.param.Label); });

// The old index's keys are compared as the board compares them, unsigned:
// one whose aliases hold bytes from 80h on, in the board's order, is sound
// and goes back whole after a failed write.
TEST(OldIndexWithHighBytes, IsPutBackWhole) {
  Board b;
  b.Config(2);
  ASSERT_TRUE(WriteUserFile(b.User(), GenerateBoard(800, 5)).Written);
  const Bytes user = ReadFileBytes(b.User());
  const std::vector<BoardUser> earlier = {UserOf("Ann", "Zebra"), UserOf("Bob", "\xE9" "clair"),
                                          UserOf("Cy", "abc"), UserOf("Di", "\x81x"), UserOf("Ed", "\xE9t\xE9")};
  ASSERT_TRUE(WriteUserFile(b.dir / "OLD.SL2", earlier).Written);
  const Bytes old = ModelRun(ReadFileBytes(b.dir / "OLD.SL2"), false).Alias;
  b.Put(user, &old);
  ChildResult r = RunOnSimulatedPlatform(b, true, FailTheWrite);
  EXPECT_EQ(r.ExitCode, 2) << r.Output;
  EXPECT_EQ(ReadFileBytes(b.Alias()), old);
}

}  // namespace
