// The record file layout on real files: what create, allocate and extend
// write byte for byte, the free-list order, counting and addressing
// records, and which headers an open accepts.
#include <gtest/gtest.h>

#include <cstring>

#include "multitask/multitask.h"
#include "tests/recfile/recfile_support.h"

namespace {

// Each test gets its own TempDir, so the fixed name inside it never clashes. f starts as
// ClosedRecordFile, which lets TearDown close it even when a test stops before opening anything.
class RecordFileLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    InitRecordFiles();
    TimerMethod = 9;  // no waits
  }
  void TearDown() override { CloseRecordFile(f); }

  // ALIAS.SL2's shape: records of 256 bytes, a header area of 256 bytes.
  void CreateAliasShaped(int32_t n = 1) {
    // Before creation DataOffset carries only the size of the header area. Creation adds the
    // 12-byte header, so 256 becomes a real offset of 268.
    f = PresetRecordFile(Path(), 256, 256);
    ASSERT_TRUE(CreateRecordFile(f, n));
  }
  void OpenImage(const Bytes& image) {
    WriteFileBytes(Path(), image);
    // The sizes are preset to zero because a successful open replaces them with those in the
    // header.
    f = PresetRecordFile(Path(), 0, 0);
    ASSERT_TRUE(OpenRecordFile(f));
  }
  // Everything the file holds now, as another program would see it.
  Bytes Disk() { return ReadFileBytes(Path()); }
  std::string Path() { return dir / "ALIAS.SL2"; }

  TempDir dir;
  RecordFile f = ClosedRecordFile;
};

TEST_F(RecordFileLayout, NewAliasShapedFileIsExactly524Bytes) {
  CreateAliasShaped();
  Bytes b = Disk();
  ASSERT_EQ(b.size(), 524u);
  // Little-endian fields: mark 10, record size 0x0100 = 256, data offset 0x010C = 268, free head
  // 1.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{0x0A, 0, 0, 1, 0x0C, 1, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 268), Bytes(256, 0));
  // Record 1 is free (status 0xFF), and its NextFree of 0 ends the list.
  EXPECT_EQ(Bytes(b.begin() + 268, b.begin() + 274), (Bytes{0xFF, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 274, b.end()), Bytes(250, 0));
  EXPECT_TRUE(f.IsOpen);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(f.DataOffset, 268);
  EXPECT_EQ(RecordCount(f), 1);
}

TEST_F(RecordFileLayout, AllocationsTakeTheFreeListInOrderAndGrowBySixteen) {
  CreateAliasShaped();
  ASSERT_TRUE(LockFile(f));
  // Taking the only free record empties the list, so the same call appends 16 more: 524 + 16 * 256
  // = 4620 bytes.
  EXPECT_EQ(AllocateRecord(f), 1);
  Bytes b = Disk();
  ASSERT_EQ(b.size(), 4620u);
  EXPECT_EQ(GetInt32(b.data(), 8), 2);
  EXPECT_EQ(FreeChain(b), Range(2, 17));
  EXPECT_EQ(PrefixAt(b, 256, 268, 17).NextFree, 0);
  // Record 1 is marked in use; its other prefix bytes are left as they were.
  EXPECT_EQ(Bytes(b.begin() + 268, b.begin() + 274), (Bytes{0, 0, 0, 0, 0, 0}));
  // Record r starts at 268 + (r - 1) * 256. The first 6 bytes are its prefix, the other 250 must
  // be zero.
  for (int32_t r = 2; r <= 17; ++r) {
    size_t at = 268 + static_cast<size_t>(r - 1) * 256;
    EXPECT_EQ(b[at + 1], 0) << "Reserved of " << r;
    EXPECT_EQ(Bytes(b.begin() + at + 6, b.begin() + at + 256), Bytes(250, 0)) << "record " << r;
  }

  // Stops at 16 so that record 17 is still free and the file has no reason to grow. Taking 17
  // empties the list and brings in 18 to 33.
  for (int32_t r = 2; r <= 16; ++r) ASSERT_EQ(AllocateRecord(f), r);
  EXPECT_EQ(FileSize(Path()), 4620);
  EXPECT_EQ(AllocateRecord(f), 17);
  b = Disk();
  EXPECT_EQ(b.size(), 4620u + 16 * 256);
  EXPECT_EQ(FreeChain(b), Range(18, 33));
  UnlockFile(f);
  EXPECT_EQ(f.LockDepth, 0);
}

TEST_F(RecordFileLayout, AllocationOnAnEmptyFreeListAppendsAndHandsOutTheFirst) {
  // Five records with a free head of 0, so the call has to extend before it can hand anything out:
  // records 6 to 21 are appended.
  OpenImage(RecordFileImage(256, 268, 0, 5));
  EXPECT_EQ(AllocateRecord(f), 6);
  Bytes b = Disk();
  EXPECT_EQ(b.size(), 268u + 21 * 256);
  EXPECT_EQ(GetInt32(b.data(), 8), 7);
  EXPECT_EQ(FreeChain(b), Range(7, 21));
  Prefix six = PrefixAt(b, 256, 268, 6);
  EXPECT_EQ(six.Status, 0xFF);  // the caller writes it whole at once
  // The link is left in place too: record 6 still points at 7, which is now the head.
  EXPECT_EQ(six.NextFree, 7);
}

TEST_F(RecordFileLayout, CreateMakesTheAskedNumberOfFreeRecords) {
  struct Case {
    int32_t N;
    std::vector<int32_t> Chain;
  };
  // A count of -1 gives a block of 16 records.
  const Case cases[] = {{-1, Range(1, 16)}, {3, Range(1, 3)}, {1, {1}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N = " << c.N);
    // All cases reuse one path, so the previous file is closed before f is bound again. The exact
    // sizes below also prove that nothing of a longer earlier file remains.
    CloseRecordFile(f);
    f = PresetRecordFile(Path(), 64, 20);
    if (!CreateRecordFile(f, c.N)) {
      ADD_FAILURE() << "create refused";
      // Goes on to the next count, where an ASSERT would end the whole test.
      continue;
    }
    Bytes b = Disk();
    EXPECT_EQ(b.size(), 32u + c.Chain.size() * 64);
    if (b.size() < 12) continue;  // no header to read
    EXPECT_EQ(FreeChain(b), c.Chain);
    // N = 0 leaves the list empty rather than naming a record never written.
    EXPECT_EQ(GetInt32(b.data(), 8), c.Chain.empty() ? 0 : 1);
    EXPECT_EQ(RecordCount(f), static_cast<int32_t>(c.Chain.size()));
    if (c.N == 0) {
      // The empty list grows on the first allocation.
      EXPECT_EQ(AllocateRecord(f), 1);
      EXPECT_EQ(FreeChain(Disk()), Range(2, 16));
    }
  }
}

TEST_F(RecordFileLayout, ExtendPutsNewRecordsInFrontOfTheList) {
  Bytes image = RecordFileImage(256, 268, 7, 20);
  // Fills each record with its own value, 0x41 to 0x54, so that a moved or overwritten record
  // shows in the comparison below. This also wipes the 0xFF status of record 7, so the test checks
  // the new prefix directly instead of following the chain.
  for (int32_t r = 1; r <= 20; ++r) std::memset(image.data() + 268 + (r - 1) * 256, 0x40 + r, 256);
  OpenImage(image);
  ExtendFile(f, 1);
  Bytes b = Disk();
  ASSERT_EQ(b.size(), image.size() + 256);
  EXPECT_EQ(GetInt32(b.data(), 8), 21);
  // Starts at byte 12 because the free head in the header is expected to change.
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + image.size()), Bytes(image.begin() + 12, image.end()));
  Prefix p = PrefixAt(b, 256, 268, 21);
  EXPECT_EQ(p.Status, 0xFF);
  EXPECT_EQ(p.Reserved, 0);
  EXPECT_EQ(p.NextFree, 7);
  // The header kept in memory must follow the one on disk.
  EXPECT_EQ(f.Header.FreeHead, 21);
}

TEST_F(RecordFileLayout, FileShorterThanItsDataOffsetGrowsFromRecordOne) {
  Bytes image = RecordFileImage(256, 2000, 0, 0);
  // Cuts the file inside its header area, 1400 bytes before the first record belongs. Growth must
  // start at offset 2000, not at the old end of 600.
  image.resize(600);
  OpenImage(image);
  EXPECT_EQ(AllocateRecord(f), 1);
  Bytes b = Disk();
  ASSERT_EQ(b.size(), 2000u + 16 * 256);
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 600), Bytes(588, 0));  // header area untouched
  EXPECT_EQ(FreeChain(b), Range(2, 16));
}

TEST_F(RecordFileLayout, RecordCountIgnoresAPartialLastRecord) {
  Bytes image = RecordFileImage(256, 268, 0, 1);
  // Record 1 ends at 524, so 76 bytes of a second record remain; (600 - 268) / 256 rounds down to
  // 1.
  image.resize(600);
  OpenImage(image);
  EXPECT_EQ(RecordCount(f), 1);
}

TEST_F(RecordFileLayout, RecordOffsetWrapsIn32BitsInsteadOfOverflowing) {
  CreateAliasShaped();
  EXPECT_EQ(RecordOffset(f, 1), 268);
  EXPECT_EQ(RecordOffset(f, 17), 268 + 16 * 256);
  // No range check is made: record 0 gives 268 - 256 = 12, just behind the header.
  EXPECT_EQ(RecordOffset(f, 0), 12);
  // (0x7FFFFFFE * 256 + 268) mod 2^32 = 0xFFFFFF0C.
  EXPECT_EQ(RecordOffset(f, 0x7FFFFFFF), static_cast<int32_t>(0xFFFFFF0Cu));
  // INT32_MIN - 1 wraps to 0x7FFFFFFF; times 256 that is 0xFFFFFF00 in 32 bits, and adding 268
  // gives 12, the same offset as record 0.
  EXPECT_EQ(RecordOffset(f, INT32_MIN), static_cast<int32_t>(0x0000010Cu - 256u));
}

TEST_F(RecordFileLayout, OpenTakesTheSizesFromTheHeaderWhateverItsMark) {
  // A mark other than the usual 10 must not prevent the open. The count comes from the file size:
  // (340 - 40) / 100 = 3.
  OpenImage(RecordFileImage(100, 40, 0, 3, 0x1234));
  EXPECT_TRUE(f.IsOpen);
  EXPECT_EQ(f.RecordSize, 100);
  EXPECT_EQ(f.DataOffset, 40);
  EXPECT_EQ(f.Header.Mark, 0x1234);
  EXPECT_EQ(RecordCount(f), 3);
}

TEST_F(RecordFileLayout, OpenRefusesAHeaderThatCannotDescribeRecords) {
  struct Case {
    uint16_t RecordSize;
    int32_t DataOffset;
  };
  // A record size below the 6-byte prefix, and data inside the header.
  const Case cases[] = {{0, 268}, {5, 268}, {256, 11}, {256, 0}, {256, -256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "record size " << c.RecordSize << ", data offset " << c.DataOffset);
    Bytes image = RecordFileImage(c.RecordSize, 268, 0, 2);
    // The bad offset is patched in afterwards, so the image keeps its size and room for two
    // records whatever the case. The value 11 is the nearest miss, one byte short of the header's
    // end.
    PutInt32(image.data(), 4, c.DataOffset);
    WriteFileBytes(Path(), image);
    f = PresetRecordFile(Path(), 0, 0);
    EXPECT_FALSE(OpenRecordFile(f));
    EXPECT_FALSE(f.IsOpen);
    EXPECT_FALSE(f.File.Open);  // nothing can be read or written through it
    // A refused open must leave the file as it was.
    EXPECT_EQ(Disk(), image);
  }
}

TEST_F(RecordFileLayout, CreateRefusesARecordTooSmallForItsPrefix) {
  f = PresetRecordFile(Path(), 5, 0);
  EXPECT_FALSE(CreateRecordFile(f, 1));
  EXPECT_FALSE(f.IsOpen);
  // The size has to be checked before the file is made, or a refusal would leave an empty one
  // behind.
  EXPECT_FALSE(FileExists(Path()));
}

TEST_F(RecordFileLayout, HeaderAreasAndBlocksBeyondOneTransferAreWrittenWhole) {
  // A header area of 70,000 bytes and a block of 20 records of 5,000.
  f = PresetRecordFile(Path(), 5000, 70000);
  // Both parts exceed the 65535 bytes one transfer can move: the header area is 70,000 bytes and
  // the records 100,000, so each needs several writes.
  ASSERT_TRUE(CreateRecordFile(f, 20));
  Bytes b = Disk();
  ASSERT_EQ(b.size(), 70012u + 20 * 5000);
  EXPECT_EQ(GetInt32(b.data(), 4), 70012);
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 70012), Bytes(70000, 0));
  EXPECT_EQ(FreeChain(b), Range(1, 20));
  EXPECT_EQ(RecordCount(f), 20);
}

TEST_F(RecordFileLayout, RecordsAndPrefixesGoWhereTheirNumberSays) {
  CreateAliasShaped(3);
  Bytes rec(256, 0x77);
  // The first byte of a record is its status; 0 marks it in use, as an allocation does.
  rec[0] = 0;
  WriteRecord(f, 2, rec.data());
  RecordPrefix p{0xFF, 9, 1234};
  WritePrefix(f, 3, p);
  Bytes b = Disk();
  // Record 2 occupies 268 + 256 = 524 up to 780, where the prefix of record 3 begins.
  EXPECT_EQ(Bytes(b.begin() + 524, b.begin() + 780), rec);
  EXPECT_EQ(PrefixAt(b, 256, 268, 3).NextFree, 1234);
  EXPECT_EQ(PrefixAt(b, 256, 268, 3).Reserved, 9);
  Bytes back(256);
  ReadRecord(f, 2, back.data());
  EXPECT_EQ(back, rec);
  RecordPrefix q;
  ReadPrefix(f, 3, q);
  EXPECT_EQ(q.Status, 0xFF);
  EXPECT_EQ(q.NextFree, 1234);
}

TEST_F(RecordFileLayout, ClosedVariableIsInertAndNamesNothing) {
  RecordFile g = ClosedRecordFile;
  EXPECT_FALSE(g.IsOpen);
  EXPECT_EQ(g.LockDepth, 0);
  EXPECT_EQ(FileNameText(g.File).Length, 0);
  CloseRecordFile(g);  // never opened: nothing happens
  EXPECT_FALSE(g.IsOpen);
  // Binding a name needs no open file, and the name can be read back at once.
  AssignFile(g.File, "C:\\BBS\\USER.SL2");
  PString name = FileNameText(g.File);
  // The text is taken by its Length, not up to a terminator.
  EXPECT_EQ(std::string(name.Chars, name.Length), "C:\\BBS\\USER.SL2");
}

}  // namespace
