// Region locks as SHARE gives them, between real processes and between
// two opens of one file in this process: a lock refuses the other
// handles' locks and transfers over its bytes, never its own handle's or a
// duplicate's, and lives until its own open is closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "platform/file_services.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

class HostLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DOSDRIVE_C", drive.Path.c_str(), 1);
    savedMode = FileMode;
    FileMode = 0x42;
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    WriteFileBytes(path, data);
  }
  void TearDown() override {
    FileMode = savedMode;
    unsetenv("DOSDRIVE_C");
  }
  DosFile OpenShared() {
    DosFile f;
    AssignFile(f, "C:\\user.sl2");
    EXPECT_EQ(DosReset(f, 1), DosOk);
    return f;
  }
  TempDir drive;
  std::string path = drive / "USER.SL2";
  uint8_t savedMode = 0;
};

uint16_t ReadAt(DosFile& f, uint32_t offset, uint16_t n) {
  uint8_t buffer[256];
  DosSeek(f, offset);
  return DosBlockRead(f, buffer, n);
}

uint16_t WriteAt(DosFile& f, uint32_t offset, uint16_t n) {
  uint8_t buffer[256] = {};
  DosSeek(f, offset);
  return DosBlockWrite(f, buffer, n);
}

TEST_F(HostLocks, ALockIsSeenByAnotherProcessUntilUnlocked) {
  DosFile f = OpenShared();
  ASSERT_EQ(DosLockRegion(f.Handle, 0, 0, 12), DosOk);
  EXPECT_FALSE(CanLockNow(path, 0, 12));
  EXPECT_FALSE(CanLockNow(path, 11, 1));
  EXPECT_TRUE(CanLockNow(path, 12, 4));  // the region ends before byte 12
  ASSERT_EQ(DosLockRegion(f.Handle, 1, 0, 12), DosOk);
  EXPECT_TRUE(CanLockNow(path, 0, 12));
  // Unlocking what was never locked succeeds on the host.
  EXPECT_EQ(DosLockRegion(f.Handle, 1, 40, 12), DosOk);
  EXPECT_EQ(DosClose(f), DosOk);
}

TEST_F(HostLocks, AnotherProcesssLockRefusesLocksAndTransfersOverItsBytes) {
  std::optional<HeldLock> held = HoldLock(path, 100, 12);
  ASSERT_TRUE(held.has_value());
  DosFile f = OpenShared();
  EXPECT_EQ(DosLockRegion(f.Handle, 0, 111, 1), DosLockViolation);
  EXPECT_EQ(DosLockRegion(f.Handle, 0, 0, 100), DosOk);  // up to its first byte

  uint64_t calls = files::TransferCalls();
  EXPECT_EQ(ReadAt(f, 96, 8), DosLockViolation);
  EXPECT_EQ(f.Position, 96u);
  EXPECT_EQ(WriteAt(f, 111, 20), DosLockViolation);
  EXPECT_EQ(files::TransferCalls(), calls);  // refused before the host call
  EXPECT_EQ(ReadAt(f, 112, 8), DosOk);
  EXPECT_EQ(WriteAt(f, 90, 10), DosOk);
  EXPECT_EQ(ReadFileBytes(path)[100], 100);
  ReleaseLock(*held);
  EXPECT_EQ(ReadAt(f, 96, 8), DosOk);
  EXPECT_EQ(DosClose(f), DosOk);
}

TEST_F(HostLocks, AReadLockElsewhereRefusesWritesOnly) {
  RunningProcess holder = StartProcess(LOCK_HOLDER_BIN, {path, "0", "12", "shared"});
  ASSERT_TRUE(WaitForLine(holder, "locked", 10));
  DosFile f = OpenShared();
  EXPECT_EQ(ReadAt(f, 0, 12), DosOk);
  EXPECT_EQ(WriteAt(f, 4, 4), DosLockViolation);
  FinishProcess(holder, SIGTERM);
  EXPECT_EQ(WriteAt(f, 4, 4), DosOk);
  EXPECT_EQ(DosClose(f), DosOk);
}

// A dry run opens for reading only (0x40), and its lock is then the host's
// read lock: another process's write lock (a node's, a run's) is refused
// while it is held and refuses it; another read lock shares its bytes.
TEST_F(HostLocks, ALockThroughAReadOnlyOpenRefusesEveryWriteLock) {
  FileMode = 0x40;
  DosFile f = OpenShared();
  ASSERT_EQ(DosLockRegion(f.Handle, 0, 0, 12), DosOk);
  EXPECT_FALSE(CanLockNow(path, 0, 12));
  RunningProcess reader = StartProcess(LOCK_HOLDER_BIN, {path, "0", "12", "shared"});
  EXPECT_TRUE(WaitForLine(reader, "locked", 10));
  FinishProcess(reader, SIGTERM);
  ASSERT_EQ(DosLockRegion(f.Handle, 1, 0, 12), DosOk);
  EXPECT_TRUE(CanLockNow(path, 0, 12));
  std::optional<HeldLock> held = HoldLock(path, 0, 12);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(DosLockRegion(f.Handle, 0, 4, 4), DosLockViolation);
  ReleaseLock(*held);
  EXPECT_EQ(DosClose(f), DosOk);
}

TEST_F(HostLocks, EachOpenIsAHandleOfItsOwnAndTheLockSurvivesTheOthersClosing) {
  DosFile owner = OpenShared();
  DosFile other = OpenShared();
  ASSERT_EQ(DosLockRegion(owner.Handle, 0, 0, 12), DosOk);

  // Another open of the file in this process is refused, as under SHARE.
  EXPECT_EQ(DosLockRegion(other.Handle, 0, 4, 4), DosLockViolation);
  EXPECT_EQ(ReadAt(other, 0, 12), DosLockViolation);
  EXPECT_EQ(WriteAt(other, 8, 8), DosLockViolation);
  EXPECT_EQ(ReadAt(other, 12, 8), DosOk);

  // The locking handle and a duplicate of it pass.
  EXPECT_EQ(ReadAt(owner, 0, 12), DosOk);
  EXPECT_EQ(WriteAt(owner, 0, 12), DosOk);
  int32_t copy = -1;
  ASSERT_EQ(DosDuplicateHandle(owner.Handle, copy), DosOk);
  DosFile viaCopy = owner;
  viaCopy.Handle = copy;
  EXPECT_EQ(ReadAt(viaCopy, 0, 12), DosOk);

  // Closing the other open, or the duplicate, keeps the lock: the size
  // resynchronisation opens and closes a second handle of a locked file.
  EXPECT_EQ(DosClose(other), DosOk);
  EXPECT_FALSE(CanLockNow(path));
  DosFile third = OpenShared();
  EXPECT_EQ(DosClose(third), DosOk);
  EXPECT_FALSE(CanLockNow(path));
  EXPECT_EQ(DosCloseHandle(copy), DosOk);
  EXPECT_FALSE(CanLockNow(path));

  // Closing the locking handle releases it.
  EXPECT_EQ(DosClose(owner), DosOk);
  EXPECT_TRUE(CanLockNow(path));
}

TEST_F(HostLocks, CreateIsRefusedOnlyWhileAnotherHandleHoldsTheHeader) {
  {
    std::optional<HeldLock> header = HoldLock(path, 0, 12);
    ASSERT_TRUE(header.has_value());
    DosFile f;
    AssignFile(f, "C:\\USER.SL2");
    EXPECT_EQ(DosRewrite(f, 1), DosAccessDenied);
    EXPECT_FALSE(f.Open);
    EXPECT_EQ(FileSize(path), 256);  // nothing cut
    ReleaseLock(*header);
  }
  std::optional<HeldLock> record = HoldLock(path, 200, 12);
  ASSERT_TRUE(record.has_value());
  DosFile f;
  AssignFile(f, "C:\\USER.SL2");
  EXPECT_EQ(DosRewrite(f, 1), DosOk);
  EXPECT_EQ(FileSize(path), 0);
  // The create's own header lock is gone again.
  EXPECT_TRUE(CanLockNow(path, 0, 12));
  EXPECT_EQ(DosClose(f), DosOk);
  ReleaseLock(*record);
}

// A file of two names is refused for its names, whoever holds its header:
// the other name is what the operator must mend, and a create that took
// the header lock first would blame the node that happens to hold it.
TEST_F(HostLocks, CreateRefusesASecondNameBeforeTheHeaderLock) {
  std::string second = drive / "ALIAS.SL2";
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  std::optional<HeldLock> header = HoldLock(path, 0, 12);
  ASSERT_TRUE(header.has_value());
  DosFile f;
  AssignFile(f, "C:\\ALIAS.SL2");
  KeptOld outcome = KeptOld::Copied;
  EXPECT_EQ(DosOpenToReplace(f, 1, nullptr, outcome), DosAccessDenied);
  EXPECT_EQ(DosLastRefusal(), Refusal::OtherNames);
  EXPECT_FALSE(f.Open);
  ReleaseLock(*header);
}

TEST_F(HostLocks, CallsThatNameNoRegionOrNoHandle) {
  DosFile f = OpenShared();
  EXPECT_EQ(DosLockRegion(f.Handle, 2, 0, 12), DosInvalidFunction);
  EXPECT_EQ(DosLockRegion(-1, 0, 0, 12), DosInvalidHandle);
  // A region of no bytes locks nothing, where the host would read a length
  // of 0 as the whole file from the offset on.
  EXPECT_EQ(DosLockRegion(f.Handle, 0, 0, 0), DosOk);
  EXPECT_TRUE(CanLockNow(path, 0, 256));
  int32_t handle = f.Handle;
  EXPECT_EQ(DosClose(f), DosOk);
  EXPECT_EQ(DosLockRegion(handle, 0, 0, 12), DosInvalidHandle);
}

}  // namespace
