// The Windows host's own mapping, on real files: its table of system
// errors, the share modes of its opens, region locks between two opens of
// one file, the create's refusals and the run guard. The DOS rules over it are
// file_services_test.cpp's, run in this program too.
// Cross-built and run under Wine (the Windows build's ctest); what rests
// on Windows' documented behaviour and is not shown by Wine is named where
// it is tested (see docs/windows.md).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/dos.h"
#include "platform/windows/errors.h"
#include "tests/support/files.h"

namespace {

// Wine names itself through an export of its ntdll; Windows has none.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A second open of the file, as another node's: read and write, deny none
// unless a share mode is given.
HANDLE OtherOpen(const std::string& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool LockThrough(HANDLE h, uint64_t offset, DWORD length) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &o) != 0;
}

struct ErrorCase {
  const char* Label;
  uint32_t Error;
  WindowsCall Call;
  DosCode Dos;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.Label; }

class ErrorTableTest : public ::testing::TestWithParam<ErrorCase> {};

// The system's DOS-numbered codes pass through; the others are named.
TEST_P(ErrorTableTest, MapsOntoTheDosNumber) {
  EXPECT_EQ(DosErrorFromWin32(GetParam().Error, GetParam().Call), GetParam().Dos);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorTableTest,
    ::testing::Values(ErrorCase{"FileNotFound", ERROR_FILE_NOT_FOUND, WindowsCallPath, DosFileNotFound},
                      ErrorCase{"PathNotFound", ERROR_PATH_NOT_FOUND, WindowsCallPath, DosPathNotFound},
                      ErrorCase{"TooManyOpen", ERROR_TOO_MANY_OPEN_FILES, WindowsCallPath, DosTooManyOpenFiles},
                      ErrorCase{"AccessDenied", ERROR_ACCESS_DENIED, WindowsCallPath, DosAccessDenied},
                      ErrorCase{"InvalidHandle", ERROR_INVALID_HANDLE, WindowsCallOther, DosInvalidHandle},
                      ErrorCase{"SharingViolation", ERROR_SHARING_VIOLATION, WindowsCallPath, 32},
                      ErrorCase{"LockViolationOnLock", ERROR_LOCK_VIOLATION, WindowsCallLock, DosLockViolation},
                      ErrorCase{"LockViolationOnRead", ERROR_LOCK_VIOLATION, WindowsCallRead, DosLockViolation},
                      ErrorCase{"NotLockedOnUnlock", ERROR_NOT_LOCKED, WindowsCallLock, DosLockViolation},
                      ErrorCase{"NoLocksOnThisFileSystem", ERROR_NOT_SUPPORTED, WindowsCallLock, DosInvalidFunction},
                      ErrorCase{"DiskFullIsAShortWrite", ERROR_DISK_FULL, WindowsCallWrite, DosWriteShort},
                      ErrorCase{"HandleDiskFullIsAShortWrite", ERROR_HANDLE_DISK_FULL, WindowsCallWrite, DosWriteShort},
                      ErrorCase{"ReaderGoneIsAShortWrite", ERROR_NO_DATA, WindowsCallWrite, DosWriteShort},
                      ErrorCase{"BrokenPipeIsAShortWrite", ERROR_BROKEN_PIPE, WindowsCallWrite, DosWriteShort},
                      ErrorCase{"WriteProtected", ERROR_WRITE_PROTECT, WindowsCallWrite, DosWriteProtected},
                      ErrorCase{"NotReady", ERROR_NOT_READY, WindowsCallPath, DosDriveNotReady},
                      ErrorCase{"ReadFault", ERROR_READ_FAULT, WindowsCallRead, DosReadFault},
                      ErrorCase{"CrcIsAReadFault", ERROR_CRC, WindowsCallRead, DosReadFault},
                      ErrorCase{"WriteFault", ERROR_WRITE_FAULT, WindowsCallWrite, DosWriteFault},
                      ErrorCase{"BadNameIsPathNotFound", ERROR_INVALID_NAME, WindowsCallPath, DosPathNotFound},
                      ErrorCase{"InvalidDrive", ERROR_INVALID_DRIVE, WindowsCallPath, DosInvalidDrive},
                      ErrorCase{"OutOfMemory", ERROR_OUTOFMEMORY, WindowsCallOther, DosNotEnoughMemory},
                      ErrorCase{"AnythingElse", ERROR_TIMEOUT, WindowsCallRead, DosGeneralFailure}),
    [](const auto& info) { return std::string(info.param.Label); });

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    FileMode = 0x42;
    WriteFileBytes(Path(), Bytes(4096, 0x5A));
  }
  std::string Path() const { return dir / "USER.SL2"; }
  DosFile Opened(const std::string& path) {
    DosFile f;
    AssignFile(f, path.c_str());
    EXPECT_EQ(DosReset(f, 1), DosOk);
    return f;
  }
  TempDir dir;
};

// The program's opens are deny none: another node opens the same file for
// reading and writing while it is open, and an open that denies sharing is
// refused both ways (32, as under SHARE).
TEST_F(HostFiles, OpensShareReadingAndWriting) {
  DosFile f = Opened(Path());
  HANDLE other = OtherOpen(Path());
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
  EXPECT_EQ(OtherOpen(Path(), 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  DosClose(f);

  HANDLE exclusive = OtherOpen(Path(), 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  DosFile g;
  AssignFile(g, Path().c_str());
  EXPECT_EQ(DosReset(g, 1), 32);
  EXPECT_EQ(DosRewrite(g, 1), 32);
  CloseHandle(exclusive);
  EXPECT_EQ(FileSize(Path()), 4096);  // the refused create cut nothing
}

// Locks belong to the open: another open is refused with 33, a region
// beside it is free, closing a duplicate of the locking handle keeps the
// lock, and an unlock frees it. Unlocking what is not locked is DOS's 33.
TEST_F(HostFiles, LocksBelongToTheOpenAndItsDuplicates) {
  DosFile a = Opened(Path());
  DosFile b = Opened(Path());
  ASSERT_EQ(DosLockRegion(a.Handle, 0, 0, 12), DosOk);
  EXPECT_EQ(DosLockRegion(b.Handle, 0, 0, 12), DosLockViolation);
  EXPECT_EQ(DosLockRegion(b.Handle, 0, 11, 1), DosLockViolation);
  EXPECT_EQ(DosLockRegion(b.Handle, 0, 12, 4), DosOk);
  int32_t copy = -1;
  ASSERT_EQ(DosDuplicateHandle(a.Handle, copy), DosOk);
  EXPECT_EQ(DosCloseHandle(copy), DosOk);
  EXPECT_EQ(DosLockRegion(b.Handle, 0, 0, 12), DosLockViolation);
  EXPECT_EQ(DosLockRegion(a.Handle, 1, 0, 12), DosOk);
  EXPECT_EQ(DosLockRegion(b.Handle, 0, 0, 12), DosOk);
  EXPECT_EQ(DosLockRegion(a.Handle, 1, 100, 4), DosLockViolation);
  DosClose(a);
  DosClose(b);
}

// Windows' locks are mandatory: a read or write through another open over
// a locked region fails with 33, through the locking open it goes through.
// Documented Windows behaviour; Wine does not enforce it (docs/windows.md),
// so under Wine this test is skipped and the record files' handling of the
// 33 is shown on the simulated platform.
TEST_F(HostFiles, TransfersOverAnotherOpensLockAreRefused) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not refuse transfers over another open's lock";
  DosFile a = Opened(Path());
  DosFile b = Opened(Path());
  ASSERT_EQ(DosLockRegion(a.Handle, 0, 0, 12), DosOk);
  uint8_t buffer[16] = {};
  EXPECT_EQ(DosBlockRead(b, buffer, 12), DosLockViolation);
  DosSeek(b, 0);
  EXPECT_EQ(DosBlockWrite(b, buffer, 4), DosLockViolation);
  DosSeek(a, 0);
  EXPECT_EQ(DosBlockRead(a, buffer, 12), DosOk);
  DosSeek(b, 12);
  EXPECT_EQ(DosBlockRead(b, buffer, 4), DosOk);
  DosClose(a);
  DosClose(b);
}

// A create never cuts a file reachable under another name, a read-only
// one, the guarded USER.SL2 (under any name), or one whose header another
// open holds; each answers 5 and leaves the file whole. A plain file is cut.
TEST_F(HostFiles, CreateRefusesWhatItMustNotCut) {
  std::string alias = dir / "ALIAS.SL2";
  DosFile f;

  WriteFileBytes(alias, Bytes(100, 1));
  ASSERT_TRUE(CreateHardLinkW(Wide(dir / "SECOND.SL2").c_str(), Wide(alias).c_str(), nullptr));
  AssignFile(f, alias.c_str());
  EXPECT_EQ(DosRewrite(f, 1), DosAccessDenied) << "a second hard link";
  EXPECT_EQ(FileSize(alias), 100);
  ASSERT_TRUE(DeleteFileW(Wide(dir / "SECOND.SL2").c_str()));

  ASSERT_TRUE(SetFileAttributesW(Wide(alias).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(DosRewrite(f, 1), DosAccessDenied) << "read-only";
  EXPECT_EQ(FileSize(alias), 100);
  ASSERT_TRUE(SetFileAttributesW(Wide(alias).c_str(), FILE_ATTRIBUTE_NORMAL));

  HANDLE node = OtherOpen(alias);
  ASSERT_TRUE(LockThrough(node, 0, 12));
  EXPECT_EQ(DosRewrite(f, 1), DosAccessDenied) << "header held by another node";
  EXPECT_EQ(FileSize(alias), 100);
  CloseHandle(node);

  EXPECT_EQ(DosRewrite(f, 1), DosOk) << "a plain file";
  EXPECT_EQ(FileSize(alias), 0);
  DosClose(f);

  ASSERT_EQ(DosHoldRunGuard(Path().c_str()), DosOk);
  EXPECT_TRUE(DosRunGuardHeld());
  AssignFile(f, (dir.Path + "\\user.sl2").c_str());
  EXPECT_EQ(DosRewrite(f, 1), DosAccessDenied) << "USER.SL2 itself";
  EXPECT_EQ(FileSize(Path()), 4096);

  MakeDirectory(dir / "DIR.SL2");
  AssignFile(f, (dir / "DIR.SL2").c_str());
  EXPECT_NE(DosRewrite(f, 1), DosOk) << "a directory";
}

// The run guard meets another copy's guard (33), and nothing of a node:
// a node holding the header leaves it free.
TEST_F(HostFiles, RunGuardMeetsOnlyAnotherCopysGuard) {
  HANDLE node = OtherOpen(Path());
  ASSERT_TRUE(LockThrough(node, 0, 12));
  EXPECT_EQ(DosHoldRunGuard(Path().c_str()), DosOk);
  CloseHandle(node);
  // Taken again, the guard first gives its own up; a second copy's
  // guard refuses it.
  HANDLE copy = OtherOpen(Path());
  ASSERT_NE(copy, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(LockThrough(copy, uint64_t(1) << 32, 1));
  CloseHandle(copy);
  ASSERT_EQ(DosHoldRunGuard((dir / "MISSING.SL2").c_str()), DosFileNotFound);
  copy = OtherOpen(Path());
  ASSERT_TRUE(LockThrough(copy, uint64_t(1) << 32, 1));
  EXPECT_EQ(DosHoldRunGuard(Path().c_str()), DosLockViolation);
  EXPECT_FALSE(DosRunGuardHeld());
  CloseHandle(copy);
}

// Find first lists only files, a hidden or system one only when the mask
// asks for it, with its size.
TEST_F(HostFiles, FindFirstFollowsTheAttributeMask) {
  PString name;
  DosSearchRec found;
  PAssign(name, Path().c_str());
  ASSERT_EQ(DosFindFirst(name, 0, found), DosOk);
  EXPECT_EQ(found.Size, 4096u);
  ASSERT_TRUE(SetFileAttributesW(Wide(Path()).c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(DosFindFirst(name, 0, found), DosNoMoreFiles);
  EXPECT_EQ(DosFindFirst(name, kAttrHidden, found), DosOk);
  EXPECT_EQ(found.Attr & kAttrHidden, kAttrHidden);
  ASSERT_TRUE(SetFileAttributesW(Wide(Path()).c_str(), FILE_ATTRIBUTE_NORMAL));
  MakeDirectory(dir / "CONFIG.SL2");
  PAssign(name, (dir / "CONFIG.SL2").c_str());
  EXPECT_EQ(DosFindFirst(name, kAttrDirectory, found), DosNoMoreFiles);
  PAssign(name, (dir / "NONE.SL2").c_str());
  EXPECT_EQ(DosFindFirst(name, 0, found), DosNoMoreFiles);
}

}  // namespace
