// DOS file variables on real files: open and create, transfers in
// records at the variable's own position, sizes, the read-only rule,
// find first, and the handle services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dos.h"
#include "platform/file_services.h"
#include "platform/host.h"
#include "tests/support/files.h"

namespace {

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DOSDRIVE_C", drive.Path.c_str(), 1);
    unsetenv("DOSDRIVE_Q");
    unsetenv("DOSDRIVE_q");
    savedMode = FileMode;
    FileMode = 0x42;
  }
  void TearDown() override {
    FileMode = savedMode;
    unsetenv("DOSDRIVE_C");
  }
  // Opens C:\name in FileMode; the code of the open.
  uint16_t Open(DosFile& f, const std::string& name, uint16_t recSize = 1) {
    AssignFile(f, ("C:\\" + name).c_str());
    return DosReset(f, recSize);
  }
  uint16_t Create(DosFile& f, const std::string& name, uint16_t recSize = 1) {
    AssignFile(f, ("C:\\" + name).c_str());
    return DosRewrite(f, recSize);
  }
  static void MakeReadOnly(const std::string& path) { chmod(path.c_str(), 0444); }
  int EntriesIn(const std::string& dir) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      (void)e;
      ++n;
    }
    return n;
  }
  TempDir drive;
  uint8_t savedMode = 0;
};

Bytes Sequence(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

TEST_F(HostFiles, AVariableThatIsNotOpenAnswers103WithoutAHostCall) {
  WriteFileBytes(drive / "DATA.DAT", Sequence(16));
  DosFile never;
  AssignFile(never, "C:\\DATA.DAT");
  DosFile closed;
  ASSERT_EQ(Open(closed, "DATA.DAT", 4), DosOk);
  ASSERT_EQ(DosClose(closed), DosOk);
  for (DosFile* f : {&never, &closed}) {
    SCOPED_TRACE(f == &never ? "never opened" : "closed");
    uint64_t calls = files::TransferCalls();
    uint8_t buffer[16] = {};
    int32_t records = -1;
    EXPECT_EQ(DosBlockRead(*f, buffer, 1), DosFileNotOpen);
    EXPECT_EQ(DosBlockWrite(*f, buffer, 1), DosFileNotOpen);
    EXPECT_EQ(DosBlockRead(*f, buffer, 0), DosFileNotOpen);
    EXPECT_EQ(DosSeek(*f, 1), DosFileNotOpen);
    EXPECT_EQ(DosFileSize(*f, records), DosFileNotOpen);
    EXPECT_EQ(DosClose(*f), DosFileNotOpen);
    EXPECT_EQ(records, -1);
    EXPECT_EQ(files::TransferCalls(), calls);
  }
  EXPECT_EQ(ReadFileBytes(drive / "DATA.DAT"), Sequence(16));
}

TEST_F(HostFiles, TransfersMoveWholeRecordsAtTheVariablesOwnPosition) {
  DosFile f;
  ASSERT_EQ(Create(f, "REC.DAT", 4), DosOk);
  Bytes data = Sequence(12);
  ASSERT_EQ(DosBlockWrite(f, data.data(), 3), DosOk);
  EXPECT_EQ(f.Position, 3u);
  int32_t records = 0;
  ASSERT_EQ(DosFileSize(f, records), DosOk);
  EXPECT_EQ(records, 3);

  // Record 1 and 2 back, by position.
  uint8_t got[8] = {};
  ASSERT_EQ(DosSeek(f, 1), DosOk);
  ASSERT_EQ(DosBlockRead(f, got, 2), DosOk);
  EXPECT_EQ(Bytes(got, got + 8), Bytes(data.begin() + 4, data.end()));
  EXPECT_EQ(f.Position, 3u);

  // A write past the end leaves a hole of zeros; the descriptor's own
  // offset is never used.
  uint8_t record[4] = {9, 9, 9, 9};
  ASSERT_EQ(DosSeek(f, 5), DosOk);
  ASSERT_EQ(DosBlockWrite(f, record, 1), DosOk);
  EXPECT_EQ(lseek(f.Handle, 0, SEEK_CUR), 0);
  Bytes expected = data;
  expected.resize(20, 0);
  expected.insert(expected.end(), {9, 9, 9, 9});
  EXPECT_EQ(ReadFileBytes(drive / "REC.DAT"), expected);
  ASSERT_EQ(DosFileSize(f, records), DosOk);
  EXPECT_EQ(records, 6);

  // A transfer of no bytes reaches no host call.
  uint64_t calls = files::TransferCalls();
  EXPECT_EQ(DosBlockRead(f, got, 0), DosOk);
  EXPECT_EQ(DosBlockWrite(f, got, 0), DosOk);
  EXPECT_EQ(files::TransferCalls(), calls);
  EXPECT_EQ(DosClose(f), DosOk);
}

TEST_F(HostFiles, AShortReadIs100AndMovesOnByTheWholeRecordsThatCame) {
  WriteFileBytes(drive / "SHORT.DAT", Sequence(10));
  DosFile f;
  ASSERT_EQ(Open(f, "SHORT.DAT", 4), DosOk);
  uint8_t got[12] = {};
  EXPECT_EQ(DosBlockRead(f, got, 3), DosReadShort);
  EXPECT_EQ(Bytes(got, got + 10), Sequence(10));
  EXPECT_EQ(f.Position, 2u);
  int32_t records = 0;
  ASSERT_EQ(DosFileSize(f, records), DosOk);
  EXPECT_EQ(records, 2);  // whole records only
  ASSERT_EQ(DosSeek(f, 7), DosOk);
  EXPECT_EQ(DosBlockRead(f, got, 1), DosReadShort);
  EXPECT_EQ(f.Position, 7u);
  EXPECT_EQ(DosClose(f), DosOk);
}

TEST_F(HostFiles, OpenAnswersTheDosErrorOfWhatIsInTheWay) {
  WriteFileBytes(drive / "USER.SL2", Sequence(4));
  WriteFileBytes(drive / "LOCKED.SL2", Sequence(4));
  MakeReadOnly(drive / "LOCKED.SL2");
  MakeDirectory(drive / "DIR.SL2");
  struct Case {
    std::string dosName;
    uint8_t mode;
    uint16_t code;
  } cases[] = {
      {"C:\\user.sl2", 0x42, DosOk},
      {"C:\\NONE.SL2", 0x42, DosFileNotFound},
      {"C:\\NONE\\USER.SL2", 0x42, DosPathNotFound},
      {"C:\\USER.SL2\\X", 0x42, DosPathNotFound},
      {"Q:\\USER.SL2", 0x42, DosInvalidDrive},
      {"C:\\DIR.SL2", 0x42, DosAccessDenied},
      {"C:\\DIR.SL2", 0x40, DosAccessDenied},
      // No write bit at all is DOS read-only, also for root.
      {"C:\\LOCKED.SL2", 0x42, DosAccessDenied},
      {"C:\\LOCKED.SL2", 0x41, DosAccessDenied},
      {"C:\\LOCKED.SL2", 0x40, DosOk},
      {"C:\\LOCKED.SL2", 0x00, DosOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dosName + " mode " + std::to_string(c.mode));
    FileMode = c.mode;
    DosFile f;
    AssignFile(f, c.dosName.c_str());
    EXPECT_EQ(DosReset(f, 1), c.code);
    EXPECT_EQ(f.Open, c.code == DosOk);
    if (f.Open) {
      uint8_t got[4] = {};
      EXPECT_EQ(DosBlockRead(f, got, 4), DosOk);
      EXPECT_EQ(DosClose(f), DosOk);
    }
  }
  EXPECT_EQ(ReadFileBytes(drive / "LOCKED.SL2"), Sequence(4));
}

TEST_F(HostFiles, TheModeBytesNotInheritedBitClosesTheHandleOnExec) {
  WriteFileBytes(drive / "USER.SL2", Sequence(4));
  for (uint8_t mode : {uint8_t{0x42}, uint8_t{0xC2}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    FileMode = mode;
    DosFile f;
    uint16_t opened = Open(f, "USER.SL2");
    if (opened != DosOk) {
      ADD_FAILURE() << "open answered " << opened;
      continue;
    }
    EXPECT_EQ((fcntl(f.Handle, F_GETFD) & FD_CLOEXEC) != 0, mode == 0xC2);
    EXPECT_EQ(fcntl(f.Handle, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(DosClose(f), DosOk);
  }
}

TEST_F(HostFiles, CreateCutsTheFileItFindsWhateverItsCase) {
  WriteFileBytes(drive / "alias.sl2", Sequence(300));
  FileMode = 0x40;  // the open mode does not apply to a create
  int before = EntriesIn(drive.Path);
  DosFile f;
  ASSERT_EQ(Create(f, "ALIAS.SL2", 256), DosOk);
  EXPECT_EQ(EntriesIn(drive.Path), before);
  EXPECT_EQ(FileSize(drive / "alias.sl2"), 0);
  Bytes record = Sequence(256);
  EXPECT_EQ(DosBlockWrite(f, record.data(), 1), DosOk);
  EXPECT_EQ(DosClose(f), DosOk);
  EXPECT_EQ(ReadFileBytes(drive / "alias.sl2"), record);

  // A new file gets 0666 less the umask.
  mode_t mask = umask(022);
  DosFile g;
  EXPECT_EQ(Create(g, "NEW.SL2"), DosOk);
  umask(mask);
  EXPECT_EQ(DosClose(g), DosOk);
  struct stat st;
  ASSERT_EQ(stat((drive / "NEW.SL2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Under a umask that takes the owner's write bit the file just made is
  // still the caller's to write; only a file found read-only is refused.
  mask = umask(0222);
  DosFile h;
  uint16_t made = Create(h, "MASKED.SL2");
  umask(mask);
  ASSERT_EQ(made, DosOk);
  EXPECT_EQ(DosBlockWrite(h, record.data(), 256), DosOk);
  EXPECT_EQ(DosClose(h), DosOk);
  EXPECT_EQ(FileSize(drive / "MASKED.SL2"), 256);
  EXPECT_EQ(Create(h, "MASKED.SL2"), DosAccessDenied);
}

TEST_F(HostFiles, CreateRefusesWhatItMayNotCut) {
  WriteFileBytes(drive / "LOCKED.SL2", Sequence(8));
  MakeReadOnly(drive / "LOCKED.SL2");
  MakeDirectory(drive / "DIR.SL2");
  struct Case {
    std::string dosName;
    uint16_t code;
  } cases[] = {
      {"C:\\locked.sl2", DosAccessDenied},  // read-only, also for root
      {"C:\\DIR.SL2", DosAccessDenied},
      {"C:\\NONE\\NEW.SL2", DosPathNotFound},
      {"Q:\\NEW.SL2", DosInvalidDrive},
  };
  for (const Case& c : cases) {
    DosFile f;
    AssignFile(f, c.dosName.c_str());
    EXPECT_EQ(DosRewrite(f, 1), c.code) << c.dosName;
    EXPECT_FALSE(f.Open) << c.dosName;
  }
  EXPECT_EQ(ReadFileBytes(drive / "LOCKED.SL2"), Sequence(8));
  EXPECT_FALSE(FileExists(drive / "NONE"));
}

// Another open of the old file holds a record locked (a node in the
// middle of writing it): the create keeps nothing rather than a record
// that may be torn, and the cut goes on as a plain create's. The lock of a node
// on other bytes than the ones copied keeps nothing from the copy.
TEST_F(HostFiles, CreateKeepsNothingOfAFileWithARecordLocked) {
  for (bool overTheCopy : {true, false}) {
    WriteFileBytes(drive / "ALIAS.SL2", Sequence(3000));
    DosFile node, f, kept;
    ASSERT_EQ(Open(node, "ALIAS.SL2"), DosOk);
    // Past the end of the old file, a lock covers nothing that is copied.
    ASSERT_EQ(DosLockRegion(node.Handle, 0, overTheCopy ? 1000 : 5000, 256), DosOk);
    AssignFile(f, "C:\\ALIAS.SL2");
    AssignFile(kept, "ALIAS.SL2 as it was");
    ASSERT_EQ(DosOpenScratch(kept), DosOk);
    KeptOld outcome = KeptOld::Copied;
    EXPECT_EQ(DosOpenToReplace(f, 1, &kept, outcome), DosOk);
    EXPECT_EQ(outcome, overTheCopy ? KeptOld::NotCopied : KeptOld::Copied);
    EXPECT_EQ(FileSize(drive / "ALIAS.SL2"), 3000);
    EXPECT_EQ(DosCutToReplace(f), DosOk);
    EXPECT_EQ(FileSize(drive / "ALIAS.SL2"), 0);
    DosClose(f);
    DosClose(kept);
    DosClose(node);
  }
}

TEST_F(HostFiles, FindFirstListsOnlyRegularFilesForAnyMask) {
  WriteFileBytes(drive / "CONFIG.SL2", Sequence(68));
  WriteFileBytes(drive / "READONLY.SL2", Sequence(5));
  MakeReadOnly(drive / "READONLY.SL2");
  MakeDirectory(drive / "DIR.SL2");
  struct Case {
    std::string dosName;
    uint16_t code;
    uint8_t attr;
    uint32_t size;
  } cases[] = {
      {"C:\\CONFIG.SL2", DosOk, kAttrArchive, 68},
      {"C:\\config.sl2", DosOk, kAttrArchive, 68},
      {"C:\\READONLY.SL2", DosOk, kAttrReadOnly, 5},
      {"C:\\DIR.SL2", DosNoMoreFiles, 0, 0},
      {"C:\\NONE.SL2", DosNoMoreFiles, 0, 0},
      {"Q:\\CONFIG.SL2", DosNoMoreFiles, 0, 0},
      {"C:\\NONE\\CONFIG.SL2", DosPathNotFound, 0, 0},
  };
  for (uint8_t mask : {uint8_t{0}, kAttrReadOnly, kAttrDirectory, uint8_t{0x3F}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dosName + " mask " + std::to_string(mask));
      PString name;
      PAssign(name, c.dosName.c_str());
      DosSearchRec found;
      EXPECT_EQ(DosFindFirst(name, mask, found), c.code);
      if (c.code != DosOk) continue;
      EXPECT_EQ(found.Attr, c.attr);
      EXPECT_EQ(found.Size, c.size);
    }
  }
}

TEST_F(HostFiles, HandleServicesCommitDuplicateAndClose) {
  WriteFileBytes(drive / "USER.SL2", Sequence(8));
  DosFile f;
  ASSERT_EQ(Open(f, "USER.SL2"), DosOk);
  EXPECT_EQ(DosCommit(f.Handle), DosOk);
  int32_t copy = -1;
  ASSERT_EQ(DosDuplicateHandle(f.Handle, copy), DosOk);
  EXPECT_NE(copy, f.Handle);
  EXPECT_EQ(DosCloseHandle(copy), DosOk);
  EXPECT_EQ(DosCloseHandle(copy), DosInvalidHandle);
  // The variable's own handle is untouched by the copy's close.
  uint8_t got[8] = {};
  EXPECT_EQ(DosBlockRead(f, got, 8), DosOk);
  EXPECT_EQ(Bytes(got, got + 8), Sequence(8));
  int32_t handle = f.Handle;
  EXPECT_EQ(DosClose(f), DosOk);
  EXPECT_FALSE(f.Open);
  EXPECT_EQ(DosCommit(handle), DosInvalidHandle);
  EXPECT_EQ(DosDuplicateHandle(handle, copy), DosInvalidHandle);
  EXPECT_EQ(DosCommit(-1), DosInvalidHandle);
  EXPECT_EQ(DosCloseHandle(-1), DosInvalidHandle);
}

// A file the create made anew has a directory entry that only a sync of
// its directory makes durable: the first commit after such a create syncs
// it, once; a create that cut an existing file leaves the entry as it was
// and syncs no directory.
TEST_F(HostFiles, FirstCommitOfANewFileSyncsItsDirectory) {
  DosFile f;
  ASSERT_EQ(Create(f, "ALIAS.SL2"), DosOk);
  uint64_t before = files::DirectorySyncs();
  EXPECT_EQ(DosCommit(f.Handle), DosOk);
  EXPECT_EQ(files::DirectorySyncs(), before + 1);
  EXPECT_EQ(DosCommit(f.Handle), DosOk);
  EXPECT_EQ(files::DirectorySyncs(), before + 1);
  DosClose(f);
  ASSERT_EQ(Create(f, "ALIAS.SL2"), DosOk);
  EXPECT_EQ(DosCommit(f.Handle), DosOk);
  EXPECT_EQ(files::DirectorySyncs(), before + 1);
  DosClose(f);
}

// The directory a file's entry lives in, whatever the shape of its path;
// a directory its file system cannot sync on its own (procfs answers
// EINVAL) has nothing more to give and is no failure.
TEST_F(HostFiles, TheDirectoryOfAnyPathIsSynced) {
  EXPECT_EQ(host::SyncDirectoryOf((drive / "ALIAS.SL2").c_str()), DosOk);
  EXPECT_EQ(host::SyncDirectoryOf("/ALIAS.SL2"), DosOk);
  EXPECT_EQ(host::SyncDirectoryOf("ALIAS.SL2"), DosOk);
  EXPECT_NE(host::SyncDirectoryOf((drive / "MISSING/ALIAS.SL2").c_str()), DosOk);
  if (std::filesystem::is_directory("/proc/self")) {
    EXPECT_EQ(host::SyncDirectoryOf("/proc/self/ALIAS.SL2"), DosOk);
  }
}

// What a scratch file is: open for both, under no name at all.
TEST_F(HostFiles, AScratchFileHasNoName) {
  const char* was = std::getenv("TMPDIR");
  std::string saved = was == nullptr ? "" : was;
  setenv("TMPDIR", drive.Path.c_str(), 1);
  DosFile f;
  AssignFile(f, "scratch");
  DosCode opened = DosOpenScratch(f);
  if (was == nullptr) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
  ASSERT_EQ(opened, DosOk);
  EXPECT_EQ(EntriesIn(drive.Path), 0);
  uint8_t bytes[4] = {1, 2, 3, 4}, back[4] = {};
  EXPECT_EQ(DosBlockWrite(f, bytes, 4), DosOk);
  ASSERT_EQ(DosSeek(f, 0), DosOk);
  EXPECT_EQ(DosBlockRead(f, back, 4), DosOk);
  EXPECT_EQ(Bytes(back, back + 4), Bytes(bytes, bytes + 4));
  DosClose(f);
}

TEST_F(HostFiles, TheEnvironment) {
  setenv("ALIASIDX_TEST_VALUE", "C:\\BOARD", 1);
  PString value;
  DosGetEnv("ALIASIDX_TEST_VALUE", value);
  EXPECT_EQ(std::string(value.Chars, value.Length), "C:\\BOARD");
  unsetenv("ALIASIDX_TEST_VALUE");
  DosGetEnv("ALIASIDX_TEST_VALUE", value);
  EXPECT_EQ(value.Length, 0);
}

}  // namespace
