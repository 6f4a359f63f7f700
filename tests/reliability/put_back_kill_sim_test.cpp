// The put-back of the old index against a kill: a run that a failing read
// of USER.SL2 stops puts the old index back; killed (SIGKILL, nothing of
// the exit path runs) right after each write or cut of that put-back, it
// leaves ALIAS.SL2 sound or in a state the checker calls an interrupted
// run, never damaged, and the next run rebuilds the index whole. And an
// old index that is itself damaged or half written is never the one put
// back: the board gets the empty index instead.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <ostream>
#include <string>

#include "tests/app/alias_model.h"
#include "tests/reliability/verdicts.h"
#include "tests/support/expected_lines.h"
#include "tests/support/sim_run.h"

namespace {

using simfiles::Call;
using simfiles::Kind;

bool EndsWith(const std::string& name, const char* end) {
  std::string e = end;
  return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
}

// Once the first batch of USER.SL2 is read (long after the create), the
// next read of USER.SL2 fails with a read fault.
void FailAfterTheFirstBatch() {
  simfiles::After(
      [](const Call& c) {
        return c.What == Kind::Read && EndsWith(c.Name, "USER.SL2") && c.Count == 255 * 256 && c.Offset == 268;
      },
      [] { simfiles::Add({Kind::Read, "USER.SL2", DosReadFault, 1}); });
}

// Counts the changes to ALIAS.SL2 (writes and cuts) made after the failed
// read; `killAt` > 0 ends the child with SIGKILL right after that one.
std::function<bool(const Call&)> PutBackChange(std::shared_ptr<int> seen, std::shared_ptr<bool> stopped,
                                                int killAt) {
  return [seen, stopped, killAt](const Call& c) {
    if (c.Scripted && c.What == Kind::Read) *stopped = true;
    if (!*stopped || !EndsWith(c.Name, "ALIAS.SL2") || (c.What != Kind::Write && c.What != Kind::Truncate))
      return false;
    return ++*seen == killAt;
  };
}

int changes = 0;
void WriteChanges() { WriteFileBytes("changes.txt", Bytes(static_cast<size_t>(changes), 'x')); }

class PutBackKillTest : public ::testing::TestWithParam<int16_t> {};

TEST_P(PutBackKillTest, LeavesASoundOrInterruptedFile) {
  Board b;
  b.Config(GetParam());
  ASSERT_TRUE(WriteUserFile(b.User(), GenerateBoard(800, 5)).Written);
  const Bytes user = ReadFileBytes(b.User());
  std::vector<BoardUser> few = GenerateBoard(300, 6);
  ASSERT_TRUE(WriteUserFile(b.dir / "OLD.SL2", few).Written);
  const Bytes old = ModelRun(ReadFileBytes(b.dir / "OLD.SL2"), false).Alias;

  // The stopped run, whole: its put-back's changes, counted.
  b.Put(user, &old);
  auto seen = std::make_shared<int>(0);
  auto stopped = std::make_shared<bool>(false);
  ChildResult r = RunOnSimulatedPlatform(
      b, true,
      [seen, stopped] {
        FailAfterTheFirstBatch();
        simfiles::After(
            [seen, stopped](const Call& c) {
              PutBackChange(seen, stopped, 0)(c);
              changes = *seen;
              return false;
            },
            [] {});
      },
      WriteChanges);
  ASSERT_EQ(r.ExitCode, 2) << r.Output;
  ASSERT_EQ(LastLine(r.Output), "READ Error 161 on file USER.SL2");
  ASSERT_EQ(ReadFileBytes(b.Alias()), old);
  int putBackChanges = static_cast<int>(ReadFileBytes(b.dir / "changes.txt").size());
  ASSERT_GT(putBackChanges, 3);

  for (int k = 1; k <= putBackChanges; ++k) {
    SCOPED_TRACE("killed after change " + std::to_string(k) + " of " + std::to_string(putBackChanges));
    b.Put(user, &old);
    auto count = std::make_shared<int>(0);
    auto failed = std::make_shared<bool>(false);
    ChildResult killed = RunOnSimulatedPlatform(b, true, [count, failed, k] {
      FailAfterTheFirstBatch();
      simfiles::After(PutBackChange(count, failed, k), [] { raise(SIGKILL); });
    });
    EXPECT_EQ(killed.ExitCode, -1);
    Bytes alias = ReadFileBytes(b.Alias());
    RecordCheck check = CheckRecordFile(alias, alias.size(), kCheckAliasKey);
    EXPECT_TRUE(check.Sound()) << FirstFault(check);
    ChildResult next = RunOnSimulatedPlatform(b, true);
    EXPECT_EQ(next.ExitCode, 0) << next.Output;
    EXPECT_EQ(ReadFileBytes(b.Alias()), ModelRun(user, true).Alias);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, PutBackKillTest, ::testing::Values(int16_t{1}, int16_t{2}),
                         [](const auto& info) { return info.param == 1 ? "SingleNode" : "Multinode"; });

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
    // A record of the free list is in use.
    {"FreeListThroughARecordInUse", [](Bytes& index) {
       index[8] = 1;  // FreeHead names record 1, the root
       index[9] = index[10] = index[11] = 0;
     }},
};

class UnworthyOldIndexTest : public ::testing::TestWithParam<OldFile> {};

// A run that stops puts the empty index back, not the spoilt one.
TEST_P(UnworthyOldIndexTest, IsNotPutBack) {
  Board b;
  b.Config(2);
  ASSERT_TRUE(WriteUserFile(b.User(), GenerateBoard(800, 5)).Written);
  const Bytes user = ReadFileBytes(b.User());
  ASSERT_TRUE(WriteUserFile(b.dir / "OLD.SL2", GenerateBoard(40, 6)).Written);
  Bytes old = ModelRun(ReadFileBytes(b.dir / "OLD.SL2"), false).Alias;
  GetParam().Spoil(old);
  b.Put(user, &old);
  ChildResult r = RunOnSimulatedPlatform(b, true, FailAfterTheFirstBatch);
  EXPECT_EQ(r.ExitCode, 2) << r.Output;
  EXPECT_EQ(ReadFileBytes(b.Alias()), FreshAliasFile());
}

INSTANTIATE_TEST_SUITE_P(Spoilt, UnworthyOldIndexTest, ::testing::ValuesIn(kUnworthy),
                         [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
