// Shared access between real processes: another node holding the header
// lock, reads and writes refused over it, a lock kept through the size
// resynchronisation, and short reads and writes of real files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "multitask/multitask.h"
#include "platform/runtime.h"
#include "tests/recfile/recfile_support.h"
#include "tests/support/process.h"

namespace {

class SharedAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    InitRecordFiles();
    TimerMethod = 9;  // no waits
    f = PresetRecordFile(Path(), 256, 256);
    ASSERT_TRUE(CreateRecordFile(f, 3));
  }
  void TearDown() override {
    CloseRecordFile(f);
    MultinodeMode = false;
  }
  std::string Path() { return dir / "ALIAS.SL2"; }
  std::string Line(const std::string& head) { return head + " on file " + Path() + "\r\n"; }

  TempDir dir;
  RecordFile f = ClosedRecordFile;
};

TEST_F(SharedAccess, NestedLockIsOneHostLockAndCloseReleasesItAtAnyDepth) {
  MultinodeMode = true;
  ASSERT_TRUE(LockFile(f));
  ASSERT_TRUE(LockFile(f));
  ASSERT_TRUE(LockFile(f));
  EXPECT_EQ(f.LockDepth, 3);
  EXPECT_FALSE(CanLockNow(Path()));
  UnlockFile(f);
  UnlockFile(f);
  EXPECT_EQ(f.LockDepth, 1);
  EXPECT_FALSE(CanLockNow(Path()));
  ASSERT_TRUE(LockFile(f));
  CloseRecordFile(f);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_FALSE(f.IsOpen);
  EXPECT_TRUE(CanLockNow(Path()));
  UnlockFile(f);  // no lock held: nothing happens
  EXPECT_EQ(f.LockDepth, 0);
}

TEST_F(SharedAccess, LockSurvivesTheSecondHandleOfTheResynchronisation) {
  MultinodeMode = true;
  ASSERT_TRUE(LockFile(f));
  ResyncSize(f.File);
  ExtendFile(f, 1);  // resynchronises again, under the lock
  EXPECT_FALSE(CanLockNow(Path()));
  UnlockFile(f);
  EXPECT_TRUE(CanLockNow(Path()));
}

// The resynchronisation takes the tail only from the file its name still
// leads to: once another, longer file is renamed over the name, the open
// file keeps its size and the other is left as it is.
TEST_F(SharedAccess, ResyncTakesNothingFromAFileRenamedOverTheName) {
  std::string user = dir / "USER.SL2";
  WriteFileBytes(user, Bytes(1000, 1));
  DosFile v;
  AssignFile(v, user.c_str());
  ASSERT_EQ(DosReset(v, 1), DosOk);
  WriteFileBytes(dir / "OTHER.SL2", Bytes(5000, 2));
  ASSERT_EQ(std::rename((dir / "OTHER.SL2").c_str(), user.c_str()), 0);
  ResyncSize(v);
  int32_t size = 0;
  ASSERT_EQ(DosFileSize(v, size), DosOk);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(ReadFileBytes(user), Bytes(5000, 2));
  DosClose(v);
}

TEST_F(SharedAccess, LockHeldByAnotherNodeIsReportedAndTheOperationFails) {
  auto held = HoldLock(Path());
  ASSERT_TRUE(held);
  ChildResult r = RunInChild([&] {
    MultinodeMode = true;
    bool locked = LockFile(f);
    ConsoleLine(locked || f.LockDepth != 0 ? "held" : "refused");
    // An open whose header cannot be read under the lock fails.
    RecordFile g = PresetRecordFile(Path(), 0, 0);
    ConsoleLine(OpenRecordFile(g) || g.IsOpen || g.File.Open ? "opened" : "not opened");
    return 0;
  });
  ReleaseLock(*held);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, Line("LOCK Error 33") + "refused\r\n" + Line("LOCK Error 33") + "not opened\r\n");
}

TEST_F(SharedAccess, LockingIsNothingOnASingleNodeBoard) {
  auto held = HoldLock(Path());
  ASSERT_TRUE(held);
  MultinodeMode = false;
  EXPECT_TRUE(LockFile(f));  // would be refused if it reached the host
  EXPECT_TRUE(LockFile(f));
  EXPECT_EQ(f.LockDepth, 2);
  UnlockFile(f);
  UnlockFile(f);
  EXPECT_EQ(f.LockDepth, 0);
  ReleaseLock(*held);
}

TEST_F(SharedAccess, TransfersOverAHeaderLockedElsewhereAreRetriedThenFatal) {
  struct Case {
    const char* Report;
    std::function<void(RecordFile&)> Transfer;
  };
  const Case cases[] = {
      {"READ Error 33", [](RecordFile& g) { RecordFileHeader h; ReadHeader(g, h); }},
      {"WRITE Error 33", [](RecordFile& g) { WriteHeader(g, g.Header); }},
  };
  auto held = HoldLock(Path());
  ASSERT_TRUE(held);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Report);
    ChildResult r = RunInChild([&] {
      c.Transfer(f);  // MultinodeMode false: the lock is only counted
      return 0;
    });
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Output, Line(c.Report));
  }
  // Records outside the locked header still move.
  Bytes rec(256, 0);
  ReadRecord(f, 1, rec.data());
  EXPECT_EQ(rec[0], 0xFF);
  ReleaseLock(*held);
}

TEST_F(SharedAccess, ReadOfAFileCutBehindTheHandleIsFatalAfterOneResync) {
  ChildResult r = RunInChild([&] {
    if (truncate(Path().c_str(), 268 + 256 + 10) != 0) return 9;
    Bytes rec(256);
    ReadRecord(f, 1, rec.data());  // whole: fine
    ReadRecord(f, 2, rec.data());  // cut
    return 0;
  });
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, Line("READ Error 100"));
}

TEST_F(SharedAccess, WriteStoppedByAFileSizeLimitIsFatal) {
  ChildResult r = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{1100, 1100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 9;
    Bytes rec(256, 0);
    WriteRecord(f, 4, rec.data());  // 1036..1292, beyond the limit
    return 0;
  });
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, Line("WRITE Error 101"));
  EXPECT_EQ(FileSize(Path()), 1100);
}

// The exit-time closing runs on the fatal road too and gives the lock back
// while the process is still there.
RecordFile* exitFile = nullptr;
std::string exitPath;
void CloseAtExit() {
  CloseRecordFile(*exitFile);
  ConsoleLine(CanLockNow(exitPath) ? "free at exit" : "held at exit");
}

TEST_F(SharedAccess, FatalReportStillReleasesTheLockThroughTheExitClosing) {
  exitFile = &f;
  exitPath = Path();
  ChildResult r = RunInChild([&] {
    MultinodeMode = true;
    RegisterExitProc(CloseAtExit);
    if (!LockFile(f) || !LockFile(f)) return 9;
    if (truncate(Path().c_str(), 300) != 0) return 9;
    Bytes rec(256);
    ReadRecord(f, 1, rec.data());
    return 0;
  });
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, Line("READ Error 100") + "free at exit\r\n");
}

}  // namespace
