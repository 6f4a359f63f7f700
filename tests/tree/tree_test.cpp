// The tree index on real record files: search outcomes, the shapes that
// inserts build, an insert of a present key, a given record number, and
// the Spare bytes; the walk's guards: records too short for both links, a
// chain through every record of the file, a cycle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "multitask/multitask.h"
#include "platform/bytes.h"
#include "recfile/recfile.h"
#include "tests/support/files.h"
#include "tree/tree.h"

namespace {

constexpr uint16_t kRecordSize = 64;
// The key field takes bytes 9 to 29, with the length at 9 and the characters from 10 to 29.
constexpr uint32_t kKeyAt = 9;  // length byte, then up to 20 characters

// Tells where key sorts relative to node, so Less means that key comes first. The length byte
// takes no part. That works because Record pads short keys with zeros: "A" against "AB" compares 0
// with 'B' and gives Less.
CompareResult CompareKey(const uint8_t* key, const uint8_t* node) {
  int c = std::memcmp(key + kKeyAt + 1, node + kKeyAt + 1, 20);
  return c < 0 ? Less : c == 0 ? Equal : Greater;
}

// Builds a record whose bytes outside the key field and byte 0 hold fill, the link bytes included,
// so a test can tell which bytes the tree wrote. Keys must stay within 20 characters, since the
// copy is not bounded by the field.
std::vector<uint8_t> Record(const std::string& key, uint8_t fill = 0x5A) {
  std::vector<uint8_t> r(kRecordSize, fill);
  r[0] = 0;
  std::memset(r.data() + kKeyAt, 0, 21);
  r[kKeyAt] = static_cast<uint8_t>(key.size());
  std::memcpy(r.data() + kKeyAt + 1, key.data(), key.size());
  return r;
}

// Gives each test a new record file in its own temporary directory, open from SetUp to TearDown.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitRecordFiles();
    TimerMethod = 9;  // no waits
    // Assigns the whole structure, so it must come before the name and sizes below, which it would
    // otherwise wipe.
    f = ClosedRecordFile;
    AssignFile(f.File, (dir / "TREE.DAT").c_str());
    f.RecordSize = kRecordSize;
    f.DataOffset = 32;
    // A failure here only returns from SetUp. A test that calls SetUp itself must look at f.IsOpen
    // before it goes on.
    ASSERT_TRUE(CreateRecordFile(f, 1));
  }
  void TearDown() override { CloseRecordFile(f); }

  RecordNumber Insert(const std::string& key, RecordNumber at = 0) {
    std::vector<uint8_t> r = Record(key);
    // Starts at -1 because 0 is a real answer, given for a key already present.
    RecordNumber inserted = -1;
    TreeInsert(f, r.data(), CompareKey, at, inserted);
    EXPECT_EQ(f.LockDepth, 0);
    return inserted;
  }
  std::vector<uint8_t> Read(RecordNumber n) {
    std::vector<uint8_t> r(kRecordSize);
    ReadRecord(f, n, r.data());
    return r;
  }
  TreeHeader Header() {
    TreeHeader h;
    ReadTreeHeader(f, h);
    return h;
  }

  TempDir dir;
  RecordFile f;
};

TEST_F(TreeTest, EmptyTreeSearchFindsNothingAndFirstInsertBecomesRoot) {
  std::vector<uint8_t> key = Record("M"), before = key;
  // These starting values are all wrong for an empty tree, so the checks pass only if the search
  // sets each one.
  RecordNumber last = 7, parent = 7;
  CompareResult outcome = Equal;
  TreeSearch(f, key.data(), CompareKey, last, parent, outcome);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(outcome, Less);
  EXPECT_EQ(key, before);

  RecordNumber n = Insert("M");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Header().Root, 1);
  EXPECT_EQ(Header().NodeCount, 1u);
}

struct Shape {
  // The keys in insertion order, whereas Links follows the order A, B, C.
  std::vector<std::string> Order;
  // For each key: expected LessLink and GreaterLink keys ("" for none).
  std::vector<std::pair<std::string, std::string>> Links;
  std::string Root;
};

TEST_F(TreeTest, InsertsHangEachRecordUnderTheLastRecordCompared) {
  // Nothing is rebalanced. In the order A, B, C, the key C is greater than A, then greater than B,
  // and hangs under B, which leaves a chain. With B first, A and C go to its two sides.
  const Shape shapes[] = {
      {{"A", "B", "C"}, {{"", "B"}, {"", "C"}, {"", ""}}, "A"},
      {{"B", "A", "C"}, {{"", ""}, {"A", "C"}, {"", ""}}, "B"},
  };
  for (const Shape& shape : shapes) {
    std::string order;
    for (const auto& k : shape.Order) order += k;
    SCOPED_TRACE("inserted in the order " + order);
    // Closes the file of the previous pass before SetUp creates it again under the same path.
    TearDown();
    SetUp();
    if (!f.IsOpen) continue;  // SetUp reported the failed create
    std::map<std::string, RecordNumber> at;
    for (const auto& k : shape.Order) at[k] = Insert(k);
    // Record number 0 stands for no link and maps to the empty name used in Links.
    std::map<RecordNumber, std::string> name{{0, ""}};
    for (const auto& [k, n] : at) name[n] = k;
    const char* keys[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> r = Read(at[keys[i]]);
      EXPECT_EQ(name[GetInt32(r.data(), kLessLink)], shape.Links[i].first) << keys[i];
      EXPECT_EQ(name[GetInt32(r.data(), kGreaterLink)], shape.Links[i].second) << keys[i];
    }
    EXPECT_EQ(name[Header().Root], shape.Root);
    EXPECT_EQ(Header().NodeCount, 3u);
  }
}

TEST_F(TreeTest, SearchForTheRootsKeyGivesTheStoredRecord) {
  Insert("M");
  Insert("C");
  // The fill differs from the stored 0x5A, so equality with Read(1) shows that the whole record
  // was copied into the buffer.
  std::vector<uint8_t> key = Record("M", 0x11);
  RecordNumber last = 0, parent = 9;
  CompareResult outcome = Less;
  TreeSearch(f, key.data(), CompareKey, last, parent, outcome);
  EXPECT_EQ(outcome, Equal);
  EXPECT_EQ(last, 1);
  // The root has no record above it, hence 0.
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(key, Read(1));

  // Without a match, Last and Parent are the record under which it belongs.
  key = Record("D");
  TreeSearch(f, key.data(), CompareKey, last, parent, outcome);
  // D is less than M, which leads to C in record 2. D is greater than C and no link goes on from
  // there, so the outcome names the side on which D would hang.
  EXPECT_EQ(outcome, Greater);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(parent, 2);
}

TEST_F(TreeTest, InsertOfAPresentKeyChangesNothingAndHandsBackTheStoredRecord) {
  Insert("M");
  Insert("T");
  CloseRecordFile(f);
  Bytes before = ReadFileBytes(dir / "TREE.DAT");
  ASSERT_TRUE(OpenRecordFile(f));

  std::vector<uint8_t> r = Record("T", 0x33);
  RecordNumber inserted = -1;
  TreeInsert(f, r.data(), CompareKey, 0, inserted);
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(r, Read(2));  // links, Status and the caller's bytes replaced
  CloseRecordFile(f);
  EXPECT_EQ(ReadFileBytes(dir / "TREE.DAT"), before);
  // Leaves the file open again for TearDown to close.
  ASSERT_TRUE(OpenRecordFile(f));
}

TEST_F(TreeTest, SuccessfulInsertClearsOnlyTheLinksOfTheCallersBuffer) {
  std::vector<uint8_t> r = Record("K", 0x77);
  // Stale link numbers, which must reach neither the stored record nor the buffer handed back.
  PutInt32(r.data(), kLessLink, 99);
  PutInt32(r.data(), kGreaterLink, 98);
  std::vector<uint8_t> expected = r;
  PutInt32(expected.data(), kLessLink, 0);
  PutInt32(expected.data(), kGreaterLink, 0);
  RecordNumber inserted = 0;
  TreeInsert(f, r.data(), CompareKey, 0, inserted);
  EXPECT_EQ(r, expected);
  EXPECT_EQ(Read(inserted), expected);
}

TEST_F(TreeTest, InsertAtAGivenNumberAllocatesNothing) {
  ExtendFile(f, 4);  // records 2..5 in front of record 1 on the free list
  RecordFileHeader before;
  ReadHeader(f, before);
  EXPECT_EQ(Insert("Q", 4), 4);
  RecordFileHeader after;
  ReadHeader(f, after);
  // An insert that allocated would take a record off the free list and move its head.
  EXPECT_EQ(after.FreeHead, before.FreeHead);
  EXPECT_EQ(Header().Root, 4);
  std::vector<uint8_t> stored = Record("Q");
  // Record filled the links with 0x5A. Eight bytes cover both only while the greater link directly
  // follows the less link.
  std::memset(stored.data() + kLessLink, 0, 8);  // both links start empty
  EXPECT_EQ(Read(4), stored);
}

TEST_F(TreeTest, SpareBytesSurviveInserts) {
  TreeHeader h = Header();
  const uint8_t spare[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(h.Spare, spare, 4);
  WriteTreeHeader(f, h);
  for (const char* k : {"E", "B", "H", "A", "Z"}) Insert(k);
  // Reads the header again, so that the check sees the file and not the local copy that set the
  // bytes.
  h = Header();
  EXPECT_EQ(std::memcmp(h.Spare, spare, 4), 0);
  EXPECT_EQ(h.NodeCount, 5u);
}

// A record file whose records cannot hold both links carries no tree: a
// walk ends with the TREE report (exit code 2) rather than read the
// Greater link past the end of its record; a byte more and it walks.
TEST(TreeDeathTest, RecordsTooShortForBothLinksAreADamagedTree) {
  InitRecordFiles();
  TimerMethod = 9;
  TempDir dir;
  for (uint16_t size : {uint16_t{kGreaterLink + 3}, uint16_t{kGreaterLink + 4}}) {
    SCOPED_TRACE("records of " + std::to_string(size) + " bytes");
    RecordFile f = ClosedRecordFile;
    AssignFile(f.File, (dir / ("SHORT" + std::to_string(size) + ".DAT")).c_str());
    f.RecordSize = size;
    f.DataOffset = 32;
    ASSERT_TRUE(CreateRecordFile(f, 1));
    std::vector<uint8_t> key(size, 0);
    RecordNumber last = 7, parent = 7;
    CompareResult outcome = Equal;
    if (size < kGreaterLink + 4) {
      EXPECT_EXIT(
          {
            TreeSearch(f, key.data(), CompareKey, last, parent, outcome);
            std::exit(0);
          },
          ::testing::ExitedWithCode(2), "");
    } else {
      TreeSearch(f, key.data(), CompareKey, last, parent, outcome);
      EXPECT_EQ(last, 0);
      EXPECT_EQ(outcome, Less);
    }
    CloseRecordFile(f);
  }
}

// A chain deeper than the walk goes before it asks the record count: one
// through every record of a file with no free record is followed to its
// end; the same chain with its last link back to its first record, one
// visit more than the file has records, ends with the TREE report.
TEST(TreeDeathTest, AWalkGoesAsDeepAsTheFileHasRecordsAndNoFurther) {
  InitRecordFiles();
  TimerMethod = 9;
  TempDir dir;
  constexpr int32_t kChain = 1100;
  for (bool cycle : {false, true}) {
    SCOPED_TRACE(cycle ? "the last link back to the first record" : "a chain through every record");
    std::vector<uint8_t> file(32, 0);
    PutWord(file.data(), kHeaderMark, kNewFileMark);
    PutWord(file.data(), kHeaderRecordSize, kRecordSize);
    PutInt32(file.data(), kHeaderDataOffset, 32);
    PutInt32(file.data(), kTreeHeaderOffset + kTreeRoot, 1);
    PutLong(file.data(), kTreeHeaderOffset + kTreeNodeCount, static_cast<uint32_t>(kChain));
    for (int32_t n = 1; n <= kChain; ++n) {
      char key[8];
      std::snprintf(key, sizeof key, "K%05d", static_cast<int>(n));
      std::vector<uint8_t> r = Record(key);
      PutInt32(r.data(), kLessLink, 0);
      PutInt32(r.data(), kGreaterLink, n < kChain ? n + 1 : cycle ? 1 : 0);
      file.insert(file.end(), r.begin(), r.end());
    }
    std::string path = dir / (cycle ? "CYCLE.DAT" : "CHAIN.DAT");
    WriteFileBytes(path, file);
    RecordFile f = ClosedRecordFile;
    AssignFile(f.File, path.c_str());
    ASSERT_TRUE(OpenRecordFile(f));
    // Greater than every key: the walk goes down the whole chain.
    std::vector<uint8_t> key = Record("Z");
    RecordNumber last = 0, parent = 0;
    CompareResult outcome = Equal;
    // In a child either way: a TREE report ends the process.
    EXPECT_EXIT(
        {
          TreeSearch(f, key.data(), CompareKey, last, parent, outcome);
          std::exit(last == kChain && outcome == Greater ? 0 : 1);
        },
        ::testing::ExitedWithCode(cycle ? 2 : 0), "");
    CloseRecordFile(f);
  }
}

}  // namespace
