// The DOS rules the file services keep over any host's bare operations,
// on real files: the signed 32-bit limit of transfers and sizes, and the
// create that keeps what it cuts and pins the file to its name. Built into
// the host test of every build, POSIX and Windows alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/dos.h"
#include "tests/support/files.h"

namespace {

class FileServices : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMode = FileMode;
    FileMode = 0x42;
  }
  void TearDown() override { FileMode = savedMode; }
  static void SetSize(const std::string& path, uintmax_t size) { std::filesystem::resize_file(path, size); }
  static void Rename(const std::string& from, const std::string& to) { std::filesystem::rename(from, to); }
  TempDir dir;
  uint8_t savedMode = 0;
};

// The record files count in signed 32 bits: a write that would reach 2^31
// writes nothing (101), a cut there is refused alike, a file of 2^31 bytes
// has no size (31), and one of 4 GiB and more never passes for a small one
// in a search.
TEST_F(FileServices, TwoGibibytesAreTheLimitOfWritesAndSizes) {
  std::string big = dir / "BIG.DAT";
  DosFile f;
  AssignFile(f, big.c_str());
  ASSERT_EQ(DosRewrite(f, 1), DosOk);
  uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(DosSeek(f, 0x7FFFFFFEu), DosOk);
  EXPECT_EQ(DosBlockWrite(f, bytes, 4), DosWriteShort);
  ASSERT_EQ(DosSeek(f, 0x7FFFFFFFu), DosOk);
  EXPECT_EQ(DosBlockWrite(f, bytes, 1), DosWriteShort);
  EXPECT_EQ(FileSize(big), 0);
  ASSERT_EQ(DosSeek(f, 0x7FFFFFFEu), DosOk);
  ASSERT_EQ(DosBlockWrite(f, bytes, 1), DosOk);
  int32_t records = 0;
  ASSERT_EQ(DosFileSize(f, records), DosOk);
  EXPECT_EQ(records, 0x7FFFFFFF);
  ASSERT_EQ(DosSeek(f, 0x80000000u), DosOk);
  EXPECT_EQ(DosTruncate(f), DosWriteShort);
  ASSERT_EQ(DosSeek(f, 0x7FFFFFFCu), DosOk);
  ASSERT_EQ(DosTruncate(f), DosOk);
  ASSERT_EQ(DosFileSize(f, records), DosOk);
  EXPECT_EQ(records, 0x7FFFFFFC);
  SetSize(big, 0x80000000u);
  EXPECT_EQ(DosFileSize(f, records), DosGeneralFailure);
  EXPECT_EQ(DosClose(f), DosOk);

  SetSize(big, 0x100000000u + 6858);
  DosSearchRec found;
  PString name;
  PAssign(name, big.c_str());
  ASSERT_EQ(DosFindFirst(name, 0, found), DosOk);
  EXPECT_EQ(found.Size, 0xFFFFFFFFu);
}

// The create of a file to be replaced keeps what it finds in a scratch
// file and leaves it in place until the cut, and pins the file to its
// name: while the name leads to that file, an open of it in any case of
// letters reaches it; once another file is renamed over the name, or a
// link to the file takes its place, the open is refused (5) and reads
// nothing, and the name no longer leads to the created file. A longer
// name that begins with the pinned one is another file's, and opens.
TEST_F(FileServices, ACreatedFileStaysTheFileOfItsName) {
  std::string alias = dir / "ALIAS.SL2";
  WriteFileBytes(alias, Bytes(100, 1));
  WriteFileBytes(alias + "X", Bytes(5, 2));
  DosFile f, kept;
  AssignFile(f, alias.c_str());
  AssignFile(kept, "old ALIAS.SL2");
  ASSERT_EQ(DosOpenScratch(kept), DosOk);
  KeptOld outcome = KeptOld::NotCopied;
  ASSERT_EQ(DosOpenToReplace(f, 1, &kept, outcome), DosOk);
  EXPECT_EQ(outcome, KeptOld::Copied);
  EXPECT_EQ(FileSize(alias), 100);
  ASSERT_EQ(DosCutToReplace(f), DosOk);
  EXPECT_EQ(FileSize(alias), 0);
  Bytes copy(100, 0);
  ASSERT_EQ(DosSeek(kept, 0), DosOk);
  EXPECT_EQ(DosBlockRead(kept, copy.data(), 100), DosOk);
  EXPECT_EQ(copy, Bytes(100, 1));
  DosClose(kept);

  std::string lower = dir.Path + "/alias.sl2";
  DosFile again;
  AssignFile(again, lower.c_str());
  EXPECT_TRUE(DosNameLeadsTo(f));
  ASSERT_EQ(DosReset(again, 1), DosOk);
  EXPECT_TRUE(DosSameFile(f, again));
  DosClose(again);
  DosFile longer;
  AssignFile(longer, (alias + "X").c_str());
  EXPECT_EQ(DosReset(longer, 1), DosOk);
  DosClose(longer);

  // Where the host lets an open file be renamed (POSIX; Windows' share
  // modes refuse it), the name loses the file while it is open.
  std::string moved = dir / "MOVED.SL2";
  std::error_code held;
  std::filesystem::rename(alias, moved, held);
  if (!held) {
    WriteFileBytes(dir / "OTHER.SL2", Bytes(300, 7));
    Rename(dir / "OTHER.SL2", alias);
    EXPECT_FALSE(DosNameLeadsTo(f));
    EXPECT_EQ(DosReset(again, 1), DosAccessDenied);
    EXPECT_EQ(ReadFileBytes(alias), Bytes(300, 7));
    // A link in the name's place leads to the file only by way of the link.
    std::filesystem::remove(alias);
    std::error_code noLinks;
    std::filesystem::create_symlink(moved, alias, noLinks);
    if (!noLinks) {
      EXPECT_FALSE(DosNameLeadsTo(f));
      EXPECT_EQ(DosReset(again, 1), DosAccessDenied);
      std::filesystem::remove(alias);
    }
    Rename(moved, alias);
    EXPECT_TRUE(DosNameLeadsTo(f));
  }
  DosClose(f);

  // Closed, the file keeps its name: another file renamed over it is
  // refused and left whole.
  WriteFileBytes(dir / "OTHER.SL2", Bytes(300, 7));
  Rename(dir / "OTHER.SL2", alias);
  EXPECT_EQ(DosReset(again, 1), DosAccessDenied);
  EXPECT_EQ(ReadFileBytes(alias), Bytes(300, 7));

  // Nothing there before: the create says so and keeps nothing.
  DosFile fresh;
  AssignFile(fresh, (dir / "NEW.SL2").c_str());
  AssignFile(kept, "old NEW.SL2");
  ASSERT_EQ(DosOpenScratch(kept), DosOk);
  ASSERT_EQ(DosOpenToReplace(fresh, 1, &kept, outcome), DosOk);
  EXPECT_EQ(outcome, KeptOld::NewFile);
  DosClose(fresh);
  DosClose(kept);
}

}  // namespace
