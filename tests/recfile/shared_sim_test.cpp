// Shared access against the simulated DOS, for what the host never
// answers: lock errors 1, 6 and 36, refusals that end after a few tries,
// a refused unlock, an old DOS, a read denied and then short, a size that
// lags behind. The call record shows the exact retry loops and the order
// of writes; waits are counted on the simulated tick counter.
#include <gtest/gtest.h>

#include "multitask/multitask.h"
#include "platform/runtime.h"
#include "tests/recfile/recfile_support.h"
#include "tests/support/sim/sim_files.h"
#include "tests/support/sim/sim_interrupts.h"

using simfiles::Kind;

namespace {

size_t readingsPerWait = 0;

// Waits made since the last ClearWaits, from the tick counter's readings.
size_t countedFrom = 0;
void ClearWaits() { countedFrom = siminterrupts::TickCounterReadings(); }
size_t Waits() { return (siminterrupts::TickCounterReadings() - countedFrom) / readingsPerWait; }

// What a child prints last on every road out, one line:
//   locks=L unlocks=U reads=R writes=W opens=O waits=N
// L, U, R, W and O count the simulated DOS calls of each kind on the file
// named summaryName (lock, unlock, read, write, open), the refused ones
// included; N counts the waits made since the last ClearWaits (in SetUp),
// read off the simulated tick counter.
std::string summaryName;
void PrintSummary() {
  PString line;
  PAssign(line, "locks=");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Lock, summaryName)));
  PAppend(line, " unlocks=");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Unlock, summaryName)));
  PAppend(line, " reads=");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Read, summaryName)));
  PAppend(line, " writes=");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Write, summaryName)));
  PAppend(line, " opens=");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Open, summaryName)));
  PAppend(line, " waits=");
  PAppendNumber(line, static_cast<int64_t>(Waits()));
  ConsoleLine(std::string(line.Chars, line.Length).c_str());
}

// Registered in a child after PrintSummary, so its line comes first.
void PrintHandleCloses() {
  ConsoleLine(("handle closes=" + std::to_string(simfiles::CountCalls(Kind::CloseHandle))).c_str());
}

class SimSharedAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    siminterrupts::Reset();
    simfiles::Reset();
    InitRecordFiles();
    TimerMethod = 2;  // the simulated tick counter, which steps by itself
    if (readingsPerWait == 0) {
      size_t before = siminterrupts::TickCounterReadings();
      DelayTicks(9);
      readingsPerWait = siminterrupts::TickCounterReadings() - before;
      ASSERT_GT(readingsPerWait, 9u);
    }
    f = PresetRecordFile(Path(), 256, 256);
    ASSERT_TRUE(CreateRecordFile(f, 3));
    simfiles::ClearCalls();
    ClearWaits();
    summaryName = "ALIAS.SL2";
  }
  void TearDown() override {
    MultinodeMode = false;
    CloseRecordFile(f);
  }
  std::string Path() { return dir / "ALIAS.SL2"; }
  std::string Line(const std::string& head) { return head + " on file " + Path() + "\r\n"; }
  // Runs body in a child that prints the summary on its way out.
  ChildResult Run(const std::function<void()>& body) {
    return RunInChild([&]() -> int {
      RegisterExitProc(PrintSummary);
      body();
      Terminate(0);
    });
  }

  TempDir dir;
  RecordFile f = ClosedRecordFile;
};

TEST_F(SimSharedAccess, NestedLocksMakeOneLockAndOneUnlockCallOnTheHeader) {
  MultinodeMode = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(LockFile(f));
  RecordFileHeader h;
  ReadHeader(f, h);
  WriteHeader(f, h);
  for (int i = 0; i < 3; ++i) UnlockFile(f);
  auto locks = simfiles::CallsOf(Kind::Lock);
  auto unlocks = simfiles::CallsOf(Kind::Unlock);
  ASSERT_EQ(locks.size(), 1u);
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(locks[0].Offset, 0u);
  EXPECT_EQ(locks[0].Count, 12u);
  EXPECT_EQ(unlocks[0].Offset, 0u);
  EXPECT_EQ(unlocks[0].Count, 12u);
  // Close releases a lock held three deep with one unlock.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(LockFile(f));
  CloseRecordFile(f);
  EXPECT_EQ(simfiles::CountCalls(Kind::Lock), 2u);
  EXPECT_EQ(simfiles::CountCalls(Kind::Unlock), 2u);
  EXPECT_EQ(f.LockDepth, 0);
}

TEST_F(SimSharedAccess, SingleNodeBoardNeverCallsDosToLockEvenOnAnOldDos) {
  siminterrupts::SetDosVersion(3, 20);
  InitRecordFiles();
  ChildResult r = Run([&] {
    for (int i = 0; i < 2; ++i) LockFile(f);
    if (f.LockDepth != 2) ConsoleLine("depth wrong");
    UnlockFile(f);
    UnlockFile(f);
    AllocateRecord(f);
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output.substr(0, r.Output.find(" reads")), "locks=0 unlocks=0");
}

TEST_F(SimSharedAccess, LockRetriesWaitAfterEveryRefusal) {
  struct Case {
    uint16_t Code;
    int Refusals;
    std::string Output;
  };
  // The child's line before the summary: depth=1 locked once, depth=0
  // refused with nothing held, wrong for anything else.
  const Case cases[] = {
      {33, 5, "depth=1\r\nlocks=6 unlocks=0 reads=0 writes=0 opens=0 waits=5\r\n"},
      {5, 45, "depth=1\r\nlocks=46 unlocks=0 reads=0 writes=0 opens=0 waits=45\r\n"},
      {33, 46, Line("LOCK Error 33") + "depth=0\r\nlocks=46 unlocks=0 reads=0 writes=0 opens=0 waits=46\r\n"},
      {2, simfiles::kAlways, Line("LOCK Error 2") + "depth=0\r\nlocks=46 unlocks=0 reads=0 writes=0 opens=0 waits=46\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.Code << " x" << c.Refusals);
    simfiles::Reset();
    simfiles::AnswerLocks("ALIAS.SL2", c.Code, c.Refusals);
    ChildResult r = Run([&] {
      MultinodeMode = true;
      bool locked = LockFile(f);
      ConsoleLine(locked && f.LockDepth == 1 ? "depth=1" : f.LockDepth == 0 && !locked ? "depth=0" : "wrong");
    });
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, c.Output);
  }
}

TEST_F(SimSharedAccess, RefusedUnlockIsReportedAndTheProgramGoesOn) {
  simfiles::AnswerUnlocks("ALIAS.SL2", 33);
  ChildResult r = Run([&] {
    MultinodeMode = true;
    LockFile(f);
    UnlockFile(f);
    ConsoleLine(f.LockDepth == 0 ? "going on" : "wrong");
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, Line("UNLOCK Error 33") + "going on\r\nlocks=1 unlocks=46 reads=0 writes=0 opens=0 waits=46\r\n");
}

TEST_F(SimSharedAccess, SharingFailuresEndTheProgramAtOnce) {
  struct Case {
    uint16_t Code;
    const char* Message;
  };
  const Case cases[] = {
      {1, "Share not detected.  Load SHARE.EXE or equivalent."},
      {6, "Invalid file handle"},
      {36, "SHARE buffer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.Code);
    simfiles::Reset();
    simfiles::AnswerLocks("ALIAS.SL2", c.Code);
    ChildResult r = Run([&] {
      MultinodeMode = true;
      LockFile(f);
      ConsoleLine("went on");
    });
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Output, std::string("\r\n") + c.Message + "\r\nlocks=1 unlocks=0 reads=0 writes=0 opens=0 waits=0\r\n");
  }
}

TEST_F(SimSharedAccess, MultinodeNeedsDos330) {
  struct Case {
    uint8_t Major, Minor;
    bool Allowed;
  };
  const Case cases[] = {{3, 20, false}, {2, 11, false}, {3, 30, true}, {4, 0, true}, {20, 30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DOS " << int(c.Major) << "." << int(c.Minor));
    siminterrupts::SetDosVersion(c.Major, c.Minor);
    InitRecordFiles();
    simfiles::Reset();
    ChildResult r = Run([&] {
      MultinodeMode = true;
      ConsoleLine(LockFile(f) ? "locked" : "refused");
    });
    std::string expected = c.Allowed ? "locked\r\nlocks=1 unlocks=0 reads=0 writes=0 opens=0 waits=0\r\n"
                                     : "DOS 3.3 or higher is required for running multinode systems.\r\n"
                                       "locks=0 unlocks=0 reads=0 writes=0 opens=0 waits=0\r\n";
    EXPECT_EQ(r.ExitCode, c.Allowed ? 0 : 2);
    EXPECT_EQ(r.Output, expected);
  }
}

// Scripts of reads and writes on the record file, and what comes of them.
TEST_F(SimSharedAccess, TransferRetryLoops) {
  struct Case {
    const char* What;
    std::vector<simfiles::Script> Scripts;
    bool Write;
    int ExitCode;
    std::string Output;
  };
  const Case cases[] = {
      {"lock violation five times, then through",
       {{Kind::Read, "ALIAS.SL2", 33, 5, 0}}, false, 0,
       "locks=0 unlocks=0 reads=6 writes=0 opens=0 waits=5\r\n"},
      {"access denied for ever: 121 attempts, 121 waits",
       {{Kind::Read, "ALIAS.SL2", 5, simfiles::kAlways, 0}}, false, 2,
       Line("READ Error 5") + "locks=0 unlocks=0 reads=121 writes=0 opens=0 waits=121\r\n"},
      {"120 refusals, the last attempt through",
       {{Kind::Write, "ALIAS.SL2", 33, 120, 0}}, true, 0,
       "locks=0 unlocks=0 reads=0 writes=121 opens=0 waits=120\r\n"},
      {"write lock violation for ever",
       {{Kind::Write, "ALIAS.SL2", 33, simfiles::kAlways, 0}}, true, 2,
       Line("WRITE Error 33") + "locks=0 unlocks=0 reads=0 writes=121 opens=0 waits=121\r\n"},
      {"invalid handle: at once, no wait",
       {{Kind::Read, "ALIAS.SL2", 6, simfiles::kAlways, 0}}, false, 2,
       Line("READ Error 6") + "locks=0 unlocks=0 reads=1 writes=0 opens=0 waits=0\r\n"},
      {"first read short: one resync, then through",
       {{Kind::Read, "ALIAS.SL2", 100, 1, 10}}, false, 0,
       "locks=0 unlocks=0 reads=2 writes=0 opens=1 waits=0\r\n"},
      {"short twice: one resync, then fatal",
       {{Kind::Read, "ALIAS.SL2", 100, 2, 10}}, false, 2,
       Line("READ Error 100") + "locks=0 unlocks=0 reads=2 writes=0 opens=1 waits=0\r\n"},
      {"denied, then short: no resync",
       {{Kind::Read, "ALIAS.SL2", 5, 1, 0}, {Kind::Read, "ALIAS.SL2", 100, 1, 10}}, false, 2,
       Line("READ Error 100") + "locks=0 unlocks=0 reads=2 writes=0 opens=0 waits=1\r\n"},
      {"short write: at once",
       {{Kind::Write, "ALIAS.SL2", 101, 1, 10}}, true, 2,
       Line("WRITE Error 101") + "locks=0 unlocks=0 reads=0 writes=1 opens=0 waits=0\r\n"},
      {"write denied, then short",
       {{Kind::Write, "ALIAS.SL2", 5, 1, 0}, {Kind::Write, "ALIAS.SL2", 101, 1, 10}}, true, 2,
       Line("WRITE Error 101") + "locks=0 unlocks=0 reads=0 writes=2 opens=0 waits=1\r\n"},
      {"a critical error is not waited out",
       {{Kind::Write, "ALIAS.SL2", 150, 1, 0}}, true, 2,
       Line("WRITE Error 150") + "locks=0 unlocks=0 reads=0 writes=1 opens=0 waits=0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    simfiles::Reset();
    for (const auto& s : c.Scripts) simfiles::Add(s);
    Bytes rec(256, 0x5A);
    rec[0] = 0;
    ChildResult r = Run([&] {
      if (c.Write) {
        WriteRecord(f, 2, rec.data());
      } else {
        ReadRecord(f, 2, rec.data());
      }
    });
    EXPECT_EQ(r.ExitCode, c.ExitCode);
    EXPECT_EQ(r.Output, c.Output);
  }
}

TEST_F(SimSharedAccess, EveryAttemptRepositionsAtTheSameOffset) {
  simfiles::AnswerReads("ALIAS.SL2", 33, 2);
  Bytes rec(256);
  ReadRecord(f, 3, rec.data());
  auto reads = simfiles::CallsOf(Kind::Read);
  ASSERT_EQ(reads.size(), 3u);
  for (const auto& c : reads) {
    EXPECT_EQ(c.Offset, 268u + 2 * 256);
    EXPECT_EQ(c.Count, 256u);
  }
  EXPECT_EQ(rec[0], 0xFF);  // the last attempt read the free record
}

TEST_F(SimSharedAccess, ResyncCopiesALaggingTailInPiecesOfAtMost65535Bytes) {
  // The file holds 150,012 bytes; this handle believes it holds 12.
  DosFile v;
  std::string path = dir / "BIG.DAT";
  Bytes content(150012);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
  WriteFileBytes(path, content);
  AssignFile(v, path.c_str());
  ASSERT_EQ(DosReset(v, 1), 0);
  simfiles::AnswerSize("BIG.DAT", 12, 1);
  simfiles::ClearCalls();
  ResyncSize(v);
  std::vector<std::pair<uint32_t, uint32_t>> reads, writes, expected = {{12, 65535}, {65547, 65535}, {131082, 18930}};
  int32_t second = -1;
  for (const auto& c : simfiles::Calls()) {
    if (c.What == Kind::Open) second = c.Handle;
    if (c.What == Kind::Read) {
      EXPECT_EQ(c.Handle, second);
      reads.push_back({c.Offset, c.Count});
    }
    if (c.What == Kind::Write) {
      EXPECT_EQ(c.Handle, v.Handle);
      writes.push_back({c.Offset, c.Count});
    }
  }
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(simfiles::CallsOf(Kind::Close).size(), 1u);  // the second handle, closed
  EXPECT_EQ(simfiles::CallsOf(Kind::Close)[0].Handle, second);
  EXPECT_EQ(ReadFileBytes(path), content);
  DosClose(v);
}

TEST_F(SimSharedAccess, ResyncDoesNothingWhenTheSecondOpenFailsOrTheSizeAgrees) {
  simfiles::Add({Kind::Open, "ALIAS.SL2", 4, 1, 0});
  ResyncSize(f.File);
  EXPECT_EQ(simfiles::CountCalls(Kind::Open), 1u);
  EXPECT_EQ(simfiles::CountCalls(Kind::Close), 0u);
  ResyncSize(f.File);
  EXPECT_EQ(simfiles::CountCalls(Kind::Open), 2u);
  EXPECT_EQ(simfiles::CountCalls(Kind::Close), 1u);
  EXPECT_EQ(simfiles::CountCalls(Kind::Read) + simfiles::CountCalls(Kind::Write), 0u);
}

// The size queries of the resynchronisation and the close of its second
// handle are followed by the automatic error test: a failure of any of
// them is the run-time stop with its code.
TEST_F(SimSharedAccess, FailedSizeQueryOrCloseInTheResyncIsARuntimeStop) {
  struct Case {
    const char* Label;
    simfiles::Script Failure;
    const char* Line;
  };
  const Case cases[] = {
      {"the handle's own size", {Kind::Size, "ALIAS.SL2", 6, 1, 0}, "Runtime error 006 at 0202:"},
      {"the second handle's size", {Kind::Size, "ALIAS.SL2", 5, 1, 0, 1}, "Runtime error 005 at 0202:"},
      {"the second handle's close", {Kind::Close, "ALIAS.SL2", 160, 1, 0}, "Runtime error 160 at 0202:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    ChildResult r = RunInChild([&] {
      simfiles::Add(c.Failure);
      ResyncSize(f.File);
      return 0;
    });
    EXPECT_EQ(r.ExitCode, c.Failure.Answer);
    EXPECT_EQ(r.Output.rfind(c.Line, 0), 0u) << r.Output;
  }
}

TEST_F(SimSharedAccess, ExtendCommitsTheNewRecordsBeforeTheHeaderNamesThem) {
  ASSERT_TRUE(LockFile(f));
  // Three free records: the third allocation empties the list.
  for (int i = 0; i < 2; ++i) AllocateRecord(f);
  simfiles::ClearCalls();
  EXPECT_EQ(AllocateRecord(f), 3);
  UnlockFile(f);
  // Each write or commit as "kind offset count": the call, the byte
  // offset and the bytes it moved (0 0 for a commit).
  std::vector<std::string> order;
  for (const auto& c : simfiles::Calls()) {
    if (c.What == Kind::Write || c.What == Kind::Commit) {
      order.push_back(std::string(simfiles::KindName(c.What)) + " " + std::to_string(c.Offset) + " " +
                      std::to_string(c.Count));
    }
  }
  // Record 3 marked in use and taken off the list; then records 4..19
  // (16 x 256 bytes at 1036), the commit, and only then the header naming 4.
  EXPECT_EQ(order, (std::vector<std::string>{"write 780 6", "write 0 12", "write 1036 4096", "commit 0 0",
                                             "write 0 12"}));
  EXPECT_EQ(FreeChain(ReadFileBytes(Path())), Range(4, 19));
}

TEST_F(SimSharedAccess, CommitOnAnOldDosDuplicatesAndClosesTheHandle) {
  struct Case {
    uint8_t Major, Minor;
    std::vector<Kind> Calls;
  };
  const Case cases[] = {{3, 20, {Kind::Duplicate, Kind::CloseHandle}}, {3, 30, {Kind::Commit}}, {6, 22, {Kind::Commit}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DOS " << int(c.Major) << "." << int(c.Minor));
    siminterrupts::SetDosVersion(c.Major, c.Minor);
    InitRecordFiles();
    simfiles::ClearCalls();
    CommitFile(f);
    std::vector<Kind> made;
    for (const auto& call : simfiles::Calls()) made.push_back(call.What);
    EXPECT_EQ(made, c.Calls);
    if (c.Major == 3 && c.Minor == 20 && made.size() >= 2) {
      EXPECT_NE(simfiles::Calls()[1].Handle, f.File.Handle);  // the duplicate is closed
    }
  }
}

// A commit that fails is the failure of the writes it was to make
// durable: the WRITE line with the code of the failure and exit code 2,
// on every DOS. On an old one a refused duplicate closes nothing.
TEST_F(SimSharedAccess, FailedCommitIsAWriteFailure) {
  struct Case {
    const char* Label;
    uint8_t Major, Minor;
    simfiles::Script Failure;
    size_t Closes;
  };
  const Case cases[] = {
      {"commit, disk full", 6, 22, {Kind::Commit, "ALIAS.SL2", DosWriteShort, 1, 0}, 0},
      {"commit, write fault", 3, 30, {Kind::Commit, "ALIAS.SL2", DosWriteFault, 1, 0}, 0},
      {"duplicate refused", 3, 20, {Kind::Duplicate, "ALIAS.SL2", DosTooManyOpenFiles, 1, 0}, 0},
      {"duplicate's close", 3, 20, {Kind::CloseHandle, "ALIAS.SL2", DosWriteFault, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    ChildResult r = Run([&] {
      siminterrupts::SetDosVersion(c.Major, c.Minor);
      InitRecordFiles();
      simfiles::ClearCalls();
      simfiles::Add(c.Failure);
      RegisterExitProc(PrintHandleCloses);
      CommitFile(f);
      ConsoleLine("went on");
    });
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Output, Line("WRITE Error " + std::to_string(c.Failure.Answer)) + "handle closes=" +
                            std::to_string(c.Closes) + "\r\nlocks=0 unlocks=0 reads=0 writes=0 opens=0 waits=0\r\n");
  }
}

TEST_F(SimSharedAccess, OpenFailsWithoutReadingWhenTheHeaderLockIsRefused) {
  simfiles::AnswerLocks("ALIAS.SL2", 33);
  ChildResult r = Run([&] {
    MultinodeMode = true;
    RecordFile g = PresetRecordFile(Path(), 0, 0);
    bool opened = OpenRecordFile(g);
    ConsoleLine(!opened && !g.IsOpen && !g.File.Open ? "not opened" : "opened");
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, Line("LOCK Error 33") + "not opened\r\nlocks=46 unlocks=0 reads=0 writes=0 opens=1 waits=46\r\n");
}

TEST_F(SimSharedAccess, CreateBuildsTheNewFileUnderItsLockOrNotAtAll) {
  struct Case {
    const char* What;
    std::vector<simfiles::Script> Scripts;
    std::string Output;
  };
  const Case cases[] = {
      {"lock granted", {}, "created\r\nlocks=1 unlocks=1 reads=1 writes=4 opens=1 waits=0\r\n"},
      {"lock refused", {{Kind::Lock, "NEW.SL2", 33, simfiles::kAlways, 0}},
       "LOCK Error 33 on file " + dir / "NEW.SL2" + "\r\nnot created\r\nlocks=46 unlocks=0 reads=0 writes=0 opens=0 waits=46\r\n"},
      {"another node wrote it first", {{Kind::Size, "NEW.SL2", 0, 1, 524}},
       "not created\r\nlocks=1 unlocks=1 reads=0 writes=0 opens=0 waits=0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    simfiles::Reset();
    for (const auto& s : c.Scripts) simfiles::Add(s);
    summaryName = "NEW.SL2";
    ChildResult r = Run([&] {
      MultinodeMode = true;
      RecordFile g = PresetRecordFile(dir / "NEW.SL2", 256, 256);
      bool made = CreateRecordFile(g, 1);
      ConsoleLine(made && g.IsOpen && g.LockDepth == 0 ? "created" : !made && !g.IsOpen ? "not created" : "wrong");
    });
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, c.Output);
  }
}

TEST_F(SimSharedAccess, LargeHeaderAreasAndBlocksGoOutInWholeRecordPieces) {
  RecordFile g = PresetRecordFile(dir / "WIDE.DAT", 5000, 70000);
  ASSERT_TRUE(CreateRecordFile(g, 20));
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& c : simfiles::CallsOf(Kind::Write, "WIDE.DAT")) writes.push_back({c.Offset, c.Count});
  // Header, header area in two, 13 + 7 records, header again.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0, 12}, {12, 65535}, {65547, 4465}, {70012, 65000}, {135012, 35000}, {0, 12}};
  EXPECT_EQ(writes, expected);
  CloseRecordFile(g);
}

}  // namespace
