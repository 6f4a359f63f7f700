// aliasidx-check as the operator runs it: sound boards and alias indexes
// pass, each kind of damage is found with its own line and exit code 1,
// several files in one call, bad arguments get the usage message, --help
// and --version; and mkboard writes boards that pass. The board mode is in
// board_check_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {

// Record numbers count from 1, as the links in the file do, so record 1 starts at UserDataOffset
// itself. With the 256-byte records from byte 268 used here, record 11 starts at 268 + 10 * 256 =
// 2828. The argument must be at least 1: 0 stands for "no record" in the links and would give a
// position inside the header area.
uint32_t RecordAt(int32_t n) { return static_cast<uint32_t>(UserDataOffset + (n - 1) * UserRecordSize); }

// Puts the path ahead of the options on the command line. With no options the checker picks the
// key field by the file's name, which the alias tests rely on.
ProcessResult Check(const std::string& path, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args{path};
  args.insert(args.end(), options.begin(), options.end());
  return RunProcess(CHECK_BIN, args);
}

// Takes a 1-based record number that must exist in the image. 0 would wrap to a huge index, so
// callers test a link for 0 before they pass it on.
bool IsLeaf(const RecordFileImage& image, int32_t n) {
  const std::vector<uint8_t>& r = image.Records[static_cast<size_t>(n - 1)];
  return RecordLessLink(r) == 0 && RecordGreaterLink(r) == 0;
}

// A leaf of the tree that hangs on its parent's GreaterLink (or LessLink),
// found by the file's own links; renaming a leaf puts exactly one record
// out of order.
int32_t LeafOnSide(const RecordFileImage& image, bool greater) {
  // Parents are tried in file order and the first match wins, so the result is the same for the
  // same file. Only links are read, never names, which lets the function serve a name tree and an
  // alias tree alike.
  for (const std::vector<uint8_t>& r : image.Records) {
    // A record with a Status other than 0 is not a tree node, so its link bytes must not be
    // followed.
    if (r[StatusAt] != 0) continue;
    int32_t child = greater ? RecordGreaterLink(r) : RecordLessLink(r);
    if (child != 0 && IsLeaf(image, child)) return child;
  }
  // 0 is no record number, so it can mean "none found"; callers assert against it before they
  // compute a file position from the result.
  return 0;
}

// Finds the first live record without children that is not the root, in file order, or 0 if there
// is none. Unlike LeafOnSide it does not tell which side of its parent the leaf hangs on, so it
// suits damage to links and Status but not renaming.
int32_t Leaf(const RecordFileImage& image) {
  for (size_t i = 0; i < image.Records.size(); ++i) {
    const std::vector<uint8_t>& r = image.Records[i];
    if (r[StatusAt] == 0 && RecordLessLink(r) == 0 && RecordGreaterLink(r) == 0 &&
        static_cast<int32_t>(i + 1) != image.Root)
      return static_cast<int32_t>(i + 1);
  }
  return 0;
}

// Writes a length byte and then the characters, which is how the names are stored. Bytes of a
// longer old name stay behind the new one: "!" sets the length to 1 and changes one character. The
// text must fit the field and the record must lie inside the file, as neither is tested here.
void PutName(Bytes& file, int32_t record, uint32_t field, const std::string& text) {
  file[RecordAt(record) + field] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) file[RecordAt(record) + field + 1 + i] = static_cast<uint8_t>(text[i]);
}

class CheckTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so the fixed file names used below do
  // not collide between tests.
  TempDir dir;
};

TEST_F(CheckTest, SoundFilesPass) {
  // Boards of the board writer: the sample, a random tree, a chain.
  struct Board {
    std::string Name;
    std::vector<BoardUser> Users;
  };
  GenerateOptions ascending;
  ascending.Ascending = true;
  std::vector<Board> boards = {{"sample", SampleBoard()},
                               {"random", GenerateBoard(600, 11)},
                               {"chain", GenerateBoard(300, 5, ascending)},
                               {"empty", {}}};
  for (const Board& b : boards) {
    // The file names are fixed, so each board needs its own directory.
    MakeDirectory(dir / b.Name);
    ConfigFields config;
    config.TimerMethod = 9;
    ASSERT_TRUE(WriteConfig(dir / b.Name + "/CONFIG.SL2", config));
    UserFileReport report = WriteUserFile(dir / b.Name + "/USER.SL2", b.Users);
    ASSERT_TRUE(report.Written);
    ProcessResult user = Check(dir / b.Name + "/USER.SL2");
    EXPECT_EQ(user.ExitCode, 0) << b.Name << "\n" << user.Output;
    // The expected counts come from the writer's own report, not from constants, so the line holds
    // for whatever number of records each board turns out to have.
    EXPECT_NE(user.Output.find(": sound, " + std::to_string(report.Records) + " records, " +
                               std::to_string(report.InTree) + " in tree, " + std::to_string(report.Free) + " free"),
              std::string::npos)
        << user.Output;

    // The index that the program builds from it.
    ProcessOptions here;
    // aliasidx gets no path here and works on the board in its working directory, so CONFIG.SL2
    // and USER.SL2 must both be there before it starts.
    here.WorkingDirectory = dir / b.Name;
    ProcessResult run = RunProcess(ALIASIDX_BIN, {"-P"}, here);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    ProcessResult alias = Check(dir / b.Name + "/ALIAS.SL2");
    EXPECT_EQ(alias.ExitCode, 0) << b.Name << "\n" << alias.Output;
    // USER.SL2 is checked a second time because the -P run may have changed it: its tree and free
    // list must still be sound afterwards.
    EXPECT_EQ(Check(dir / b.Name + "/USER.SL2").ExitCode, 0) << "after the purges of " << b.Name;
  }
}

TEST_F(CheckTest, EachDamageIsFoundWithItsLine) {
  std::string userPath = dir / "USER.SL2";
  ASSERT_TRUE(WriteUserFile(userPath, SampleBoard()).Written);
  const Bytes sound = ReadFileBytes(userPath);
  const RecordFileImage image = ReadRecordFileImage(userPath);
  ASSERT_EQ(image.Records.size(), 13u);
  ASSERT_EQ(image.FreeHead, 11);  // the deleted Ghost
  const int32_t greaterChild = LeafOnSide(image, true);
  const int32_t lessChild = LeafOnSide(image, false);
  const int32_t leaf = Leaf(image);
  ASSERT_NE(greaterChild, 0);
  ASSERT_NE(lessChild, 0);
  ASSERT_NE(leaf, 0);
  int32_t greaterParent = 0;
  for (size_t i = 0; i < image.Records.size(); ++i)
    if (image.Records[i][StatusAt] == 0 && RecordGreaterLink(image.Records[i]) == greaterChild)
      greaterParent = static_cast<int32_t>(i + 1);
  ASSERT_NE(greaterParent, 0);
  const std::string parentName = RecordName(image.Records[static_cast<size_t>(greaterParent - 1)]);

  struct Damage {
    std::string What;
    std::function<void(Bytes&)> Do;
    std::string Line;
    int Faults = 1;
  };
  std::vector<Damage> damages = {
      {"cut inside the header", [](Bytes& f) { f.resize(5); }, "fault: header: the file is 5 bytes, shorter than the 12-byte header"},
      {"RecordSize too small for the name", [](Bytes& f) { PutWord(f.data(), 2, 30); },
       "fault: header: RecordSize 30 cannot hold the links and the key field at bytes 17..42"},
      {"DataOffset inside the tree header", [](Bytes& f) { PutInt32(f.data(), 4, 20); },
       "fault: header: DataOffset 20 leaves no room for the tree header"},
      {"DataOffset beyond the end", [](Bytes& f) { PutInt32(f.data(), 4, 100000); },
       "fault: header: DataOffset 100000 lies beyond the end of the file (3596 bytes)"},
      {"FreeHead out of range", [](Bytes& f) { PutInt32(f.data(), 8, 99); },
       "fault: free list: FreeHead names record 99, outside records 1..13"},
      {"free list into a cycle", [](Bytes& f) { PutInt32(f.data(), RecordAt(11) + NextFreeAt, 11); },
       "fault: free list: NextFree of record 11 names record 11 again: the list has a cycle"},
      {"free list names a live user", [](Bytes& f) { PutInt32(f.data(), 8, 1); },
       "fault: free list: FreeHead names record 1, whose Status is 0, not 255"},
      {"free list leaves the file", [](Bytes& f) { PutInt32(f.data(), RecordAt(11) + NextFreeAt, -3); },
       "fault: free list: NextFree of record 11 names record -3, outside records 1..13"},
      {"Root out of range", [](Bytes& f) { PutInt32(f.data(), 12, 14); },
       "fault: tree: Root names record 14, outside records 1..13", 2},  // and NodeCount
      {"a link back to the root",
       [&](Bytes& f) { PutInt32(f.data(), RecordAt(leaf) + LessLinkAt, image.Root); },
       "fault: tree: LessLink of record " + std::to_string(leaf) + " names record " + std::to_string(image.Root) +
           ", which is already in the tree"},
      {"a link out of range", [&](Bytes& f) { PutInt32(f.data(), RecordAt(leaf) + GreaterLinkAt, 500); },
       "fault: tree: GreaterLink of record " + std::to_string(leaf) + " names record 500, outside records 1..13"},
      {"a greater child that sorts first", [&](Bytes& f) { PutName(f, greaterChild, NameAt, "!"); },
       "fault: tree: record " + std::to_string(greaterChild) + " \"!\" lies on the GreaterLink side of record"},
      {"a less child that sorts last", [&](Bytes& f) { PutName(f, lessChild, NameAt, "~~~"); },
       "fault: tree: record " + std::to_string(lessChild) + " \"~~~\" lies on the LessLink side of record"},
      // Keys are unique: the board's insert puts an equal key nowhere.
      {"a greater child with its parent's key", [&](Bytes& f) { PutName(f, greaterChild, NameAt, parentName); },
       "fault: tree: record " + std::to_string(greaterChild) + " \"" + parentName +
           "\" lies on the GreaterLink side of record " + std::to_string(greaterParent) + " \"" + parentName +
           "\" but does not sort after it"},
      {"a node marked free", [&](Bytes& f) { f[RecordAt(leaf) + StatusAt] = FreeStatus; },
       "fault: tree: record " + std::to_string(leaf) + " is in the tree but its Status is 255, not 0"},
      {"NodeCount one too many", [](Bytes& f) { PutLong(f.data(), 20, 13); },
       "fault: tree: NodeCount is 13, but 12 records are in the tree"},
  };
  for (const Damage& d : damages) {
    Bytes file = sound;
    d.Do(file);
    WriteFileBytes(userPath, file);
    ProcessResult r = Check(userPath);
    EXPECT_EQ(r.ExitCode, 1) << d.What << "\n" << r.Output;
    EXPECT_NE(r.Output.find(d.Line), std::string::npos) << d.What << "\n" << r.Output;
    std::string verdict = std::to_string(d.Faults) + (d.Faults == 1 ? " fault\n" : " faults\n");
    EXPECT_NE(r.Output.find(userPath + ": " + verdict), std::string::npos) << d.What << "\n" << r.Output;
  }
}

// Every state that the board's write order leaves between two writes,
// built the way a run (or a node) stopped there leaves it, is told as an
// interrupted run (exit code 1, no fault); the states beside them that no
// run leaves stay faults.
TEST_F(CheckTest, InterruptedRunsAreToldFromDamage) {
  std::string userPath = dir / "USER.SL2";
  ASSERT_TRUE(WriteUserFile(userPath, SampleBoard()).Written);
  const Bytes sound = ReadFileBytes(userPath);
  const RecordFileImage image = ReadRecordFileImage(userPath);
  ASSERT_EQ(image.FreeHead, 11);  // the deleted Ghost, the only free record
  // The record with the greatest name: a key above all hangs on its GreaterLink.
  int32_t last = image.Root;
  while (RecordGreaterLink(image.Records[static_cast<size_t>(last - 1)]) != 0)
    last = RecordGreaterLink(image.Records[static_cast<size_t>(last - 1)]);
  const Bytes newHeader = {0x0A, 0, 0, 1, 0x0C, 1, 0, 0, 0, 0, 0, 0};  // 256-byte records from 268, FreeHead 0

  // The steps of an insert into record 11 with the key "~~~", each state
  // the one the next write would have moved on from.
  auto taken = [](Bytes& f) { f[RecordAt(11) + StatusAt] = 0; };  // the allocation's prefix write
  auto written = [&](Bytes& f) {                                     // the header, then the record whole
    taken(f);
    PutInt32(f.data(), 8, 0);
    PutName(f, 11, NameAt, "~~~");
    PutInt32(f.data(), RecordAt(11) + LessLinkAt, 0);
    PutInt32(f.data(), RecordAt(11) + GreaterLinkAt, 0);
  };
  auto linked = [&](Bytes& f) {  // the parent's link; the tree header is the next write
    written(f);
    PutInt32(f.data(), RecordAt(last) + GreaterLinkAt, 11);
  };

  struct State {
    std::string What;
    std::function<void(Bytes&)> Make;
    std::string Line;  // the interrupted: or fault: line
    bool Interrupted;
  };
  std::vector<State> states = {
      {"cut by a create", [](Bytes& f) { f.clear(); }, "interrupted: the file is empty", true},
      {"the new file's header alone", [&](Bytes& f) { f = newHeader; },
       "interrupted: the header area ends at byte 12, short of DataOffset 268", true},
      {"part of the header area", [&](Bytes& f) {
         f = newHeader;
         f.resize(140, 0);
       },
       "interrupted: the header area ends at byte 140", true},
      {"a record taken off the free list", taken, "interrupted: FreeHead names record 11, already marked in use", true},
      {"the taken record written", written, "", false},
      {"the record linked, not yet counted", linked, "interrupted: NodeCount is 12, one less than the 13 records", true},
      // A new index written whole but its head, which is still the empty
      // index's: record 1 the only free record, an empty tree.
      {"records behind the empty index's head", [](Bytes& f) {
         PutInt32(f.data(), 8, 1);
         f[RecordAt(1) + StatusAt] = FreeStatus;
         PutInt32(f.data(), RecordAt(1) + NextFreeAt, 0);
         PutInt32(f.data(), 12, 0);
         PutLong(f.data(), 20, 0);
       },
       "interrupted: the header is that of an empty index, with 12 records behind it", true},
      // An empty tree over a free list of several records (every user
      // deleted) is no run's half-written index: a sound file.
      {"an empty tree with all its records free", [](Bytes& f) {
         PutInt32(f.data(), 8, 1);
         for (int32_t r = 1; r <= 13; ++r) {
           f[RecordAt(r) + StatusAt] = FreeStatus;
           PutInt32(f.data(), RecordAt(r) + NextFreeAt, r < 13 ? r + 1 : 0);
         }
         PutInt32(f.data(), 12, 0);
         PutLong(f.data(), 20, 0);
       },
       "", false},
      // Beside them, what no run leaves:
      {"a header alone that names a free record", [&](Bytes& f) {
         f = newHeader;
         f[8] = 1;
       },
       "fault: header: DataOffset 268 lies beyond the end of the file (12 bytes)", false},
      {"a short header area that is not zero", [&](Bytes& f) {
         f = newHeader;
         f.resize(140, 0);
         f[100] = 7;
       },
       "fault: header: DataOffset 268 lies beyond the end", false},
      {"a taken record that is in the tree", [](Bytes& f) { PutInt32(f.data(), 8, 1); },
       "fault: free list: FreeHead names record 1, whose Status is 0", false},
      {"a taken record further down the list", [&](Bytes& f) {
         // Two more free records behind the Ghost (11 -> 14 -> 15); the
         // second on the list marked in use.
         UserFileOptions more;
         more.ExtraFreeRecords = 2;
         ASSERT_TRUE(WriteUserFile(dir / "MORE.SL2", SampleBoard(), more).Written);
         f = ReadFileBytes(dir / "MORE.SL2");
         f[RecordAt(14) + StatusAt] = 0;
       },
       "fault: free list: NextFree of record 11 names record 14, whose Status is 0", false},
      {"NodeCount two behind", [&](Bytes& f) {
         linked(f);
         PutLong(f.data(), 20, 11);
       },
       "fault: tree: NodeCount is 11, but 13 records are in the tree", false},
      {"NodeCount ahead", [](Bytes& f) { PutLong(f.data(), 20, 13); },
       "fault: tree: NodeCount is 13, but 12 records are in the tree", false},
  };
  for (const State& st : states) {
    Bytes file = sound;
    st.Make(file);
    WriteFileBytes(userPath, file);
    ProcessResult r = Check(userPath);
    EXPECT_EQ(r.ExitCode, st.Line.empty() ? 0 : 1) << st.What << "\n" << r.Output;
    if (!st.Line.empty()) {
      EXPECT_NE(r.Output.find(st.Line), std::string::npos) << st.What << "\n" << r.Output;
    }
    bool told = r.Output.find(userPath + ": incomplete: an interrupted run, run aliasidx again\n") != std::string::npos;
    EXPECT_EQ(told, st.Interrupted) << st.What << "\n" << r.Output;
    if (st.Interrupted) {
      EXPECT_EQ(r.Output.find("fault:"), std::string::npos) << st.What << "\n" << r.Output;
    }
  }
}

// A record that ends with the key field's last byte holds the key, and
// the key is read to that byte; a record one byte shorter cannot hold it.
TEST_F(CheckTest, RecordSizeThatJustHoldsTheKey) {
  // 25-character names that differ in their last byte only: a root, its
  // less and its greater child.
  const std::string stem(FieldChars - 1, 'k');
  const std::vector<BoardUser> users = {UserOf(stem + "m", ""), UserOf(stem + "c", ""), UserOf(stem + "t", "")};
  std::string path = dir / "USER.SL2";
  UserFileOptions exact;
  exact.RecordSize = static_cast<uint16_t>(NameAt + KeyFieldSize);
  ASSERT_TRUE(WriteUserFile(path, users, exact).Written);
  ProcessResult r = Check(path);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, path + ": sound, 3 records, 3 in tree, 0 free\n");
  // The greater child's last byte, the last of its record, now below its
  // parent's.
  Bytes file = ReadFileBytes(path);
  ASSERT_EQ(file.size(), UserDataOffset + 3u * exact.RecordSize);
  file.back() = 'a';
  WriteFileBytes(path, file);
  r = Check(path);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Output.find("fault: tree: record 3 \"" + stem + "a\" lies on the GreaterLink side of record 1 \"" + stem +
                          "m\" but does not sort after it"),
            std::string::npos)
      << r.Output;

  UserFileOptions shorter;
  shorter.RecordSize = static_cast<uint16_t>(NameAt + KeyFieldSize - 1);
  ASSERT_TRUE(WriteUserFile(path, users, shorter).Written);
  r = Check(path);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "fault: header: RecordSize 42 cannot hold the links and the key field at bytes 17..42\n" + path +
                          ": 1 fault\n");
}

TEST_F(CheckTest, AliasTreeIsCheckedOnTheAliasField) {
  ConfigFields config;
  config.TimerMethod = 9;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", SampleBoard()).Written);
  ProcessOptions here;
  here.WorkingDirectory = dir.Path;
  // This run creates the ALIAS.SL2 that the rest of the test reads and alters.
  ASSERT_EQ(RunProcess(ALIASIDX_BIN, {}, here).ExitCode, 0);
  std::string aliasPath = dir / "ALIAS.SL2";
  RecordFileImage image = ReadRecordFileImage(aliasPath);
  // A leaf on the LessLink side is needed because "~~~" sorts late: only there does the new key
  // contradict the parent.
  int32_t child = LeafOnSide(image, false);
  ASSERT_NE(child, 0);
  Bytes file = ReadFileBytes(aliasPath);
  // The name field may hold anything; only the alias field is the key.
  PutName(file, child, NameAt, "~~~");
  WriteFileBytes(aliasPath, file);
  EXPECT_EQ(Check(aliasPath).ExitCode, 0);
  // Read as a name tree, the same file is out of order.
  EXPECT_EQ(Check(aliasPath, {"--name"}).ExitCode, 1);
  // The buffer still holds the changed name from above. The name alone passed, so the failure that
  // follows comes from the alias field.
  PutName(file, child, AliasAt, "~~~");
  WriteFileBytes(aliasPath, file);
  ProcessResult r = Check(aliasPath);
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  EXPECT_NE(r.Output.find("\"~~~\" lies on the LessLink side"), std::string::npos) << r.Output;
}

// Oddities that earn a warning but leave the exit code at 0: an unexpected Mark and a tail too
// short to be a record.
TEST_F(CheckTest, ToleratedOddities) {
  std::string userPath = dir / "USER.SL2";
  UserFileOptions options;
  options.Mark = 7;
  ASSERT_TRUE(WriteUserFile(userPath, SampleBoard(), options).Written);
  Bytes file = ReadFileBytes(userPath);
  // The 100 added bytes are fewer than the 256 of a record, so the record count does not grow and
  // the tail is reported by its length.
  file.resize(file.size() + 100);  // a partial record at the end
  WriteFileBytes(userPath, file);
  ProcessResult r = Check(userPath);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("warning: header: Mark is 7, not 10"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("warning: the last 100 bytes are a partial record"), std::string::npos) << r.Output;
}

TEST_F(CheckTest, BadArgumentsGetTheUsage) {
  std::string userPath = dir / "USER.SL2";
  ASSERT_TRUE(WriteUserFile(userPath, SampleBoard()).Written);
  // The rows with userPath name a sound file, so exit code 2 there must come from the arguments
  // and not from the file's contents. A file that does not exist counts as the same kind of error.
  std::vector<std::vector<std::string>> cases = {
      {}, {"--bogus", userPath}, {userPath, "--key"}, {userPath, "--key", "3"},
      {userPath, "--name", "--alias"}, {dir / "missing.sl2"}, {"--board", dir.Path, userPath},
      {"--board", "--alias"}, {"--board", "--board"}, {"--board", ""}};
  for (const std::vector<std::string>& args : cases) {
    ProcessResult r = RunProcess(CHECK_BIN, args);
    EXPECT_EQ(r.ExitCode, 2) << r.Errors;
    // Standard output stays empty on an error, so a script that reads the verdicts from it does
    // not pick up a message.
    EXPECT_EQ(r.Output, "");
    EXPECT_NE(r.Errors.find("aliasidx-check: "), std::string::npos) << r.Errors;
  }
  // The loop looks for the program's prefix, which the rows have in common; the usage text itself
  // is asked for with no arguments.
  EXPECT_NE(RunProcess(CHECK_BIN, {}).Errors.find("usage: aliasidx-check FILE"), std::string::npos);
}

// Several FILEs in one call: each gets its lines and its verdict, in the
// order given; the worst outcome is the exit code.
TEST_F(CheckTest, SeveralFiles) {
  std::string userPath = dir / "USER.SL2", aliasPath = dir / "ALIAS.SL2", damaged = dir / "damaged.sl2";
  ConfigFields config;
  config.TimerMethod = 9;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  ASSERT_TRUE(WriteUserFile(userPath, SampleBoard()).Written);
  ProcessOptions here;
  here.WorkingDirectory = dir.Path;
  ASSERT_EQ(RunProcess(ALIASIDX_BIN, {}, here).ExitCode, 0);
  Bytes cut = ReadFileBytes(userPath);
  // Same damage as in the single-file test: NodeCount 13 against 12 nodes, which gives one fault
  // and needs no knowledge of the tree's shape.
  PutLong(cut.data(), 20, 13);
  WriteFileBytes(damaged, cut);
  // The counts add up: 12 in tree and 1 free make 13 records here, 7 and 10 make 17 in the alias
  // index.
  const std::string user = userPath + ": sound, 13 records, 12 in tree, 1 free\n";
  const std::string alias = aliasPath + ": sound, 17 records, 7 in tree, 10 free\n";
  const std::string fault = "fault: tree: NodeCount is 13, but 12 records are in the tree\n" + damaged + ": 1 fault\n";

  ProcessResult both = RunProcess(CHECK_BIN, {userPath, aliasPath});
  EXPECT_EQ(both.ExitCode, 0);
  // Comparing the whole output, not a part of it, proves the order of the files and that nothing
  // else is printed.
  EXPECT_EQ(both.Output, user + alias);
  // The key follows each file's name unless an option sets it for all.
  ProcessResult asNames = RunProcess(CHECK_BIN, {aliasPath, "--name", userPath});
  EXPECT_EQ(asNames.ExitCode, 1);
  EXPECT_NE(asNames.Output.find(aliasPath + ": "), std::string::npos);
  EXPECT_NE(asNames.Output.find(user), std::string::npos) << asNames.Output;

  ProcessResult withFault = RunProcess(CHECK_BIN, {damaged, userPath, aliasPath});
  EXPECT_EQ(withFault.ExitCode, 1);
  EXPECT_EQ(withFault.Output, fault + user + alias);
  // The missing file stands in the middle to show that the damaged one after it is still checked.
  // Its exit code 2 outranks the 1 of the fault, and its message goes to the error output, so
  // Output holds the other two files alone.
  ProcessResult withMissing = RunProcess(CHECK_BIN, {userPath, dir / "missing.sl2", damaged});
  EXPECT_EQ(withMissing.ExitCode, 2);
  EXPECT_EQ(withMissing.Output, user + fault);
  EXPECT_EQ(withMissing.Errors, "aliasidx-check: cannot read " + dir / "missing.sl2" + ": does not exist\n");
}

TEST_F(CheckTest, HelpAndVersion) {
  // --help wins over the other arguments: the missing file is not reported and --board does not
  // start a check.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"--board", "--help"}, {dir / "missing.sl2", "--help"}}) {
    ProcessResult help = RunProcess(CHECK_BIN, args);
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Errors, "");
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the usage.
    EXPECT_EQ(help.Output.rfind("usage: aliasidx-check FILE... [--name | --alias | --key OFFSET]\n"
                                "       aliasidx-check --board [DIR]\n",
                                0),
              0u)
        << help.Output;
    EXPECT_NE(help.Output.find("Exit status: 0"), std::string::npos);
  }
  ProcessResult version = RunProcess(CHECK_BIN, {"--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Errors, "");
  // "aliasidx-check " has 15 characters, so one version character and the newline make at least
  // 17. The assert also keeps size() - 1 and back() below valid.
  ASSERT_GT(version.Output.size(), 16u);
  EXPECT_EQ(version.Output.rfind("aliasidx-check ", 0), 0u);
  // From position 15 on, the first character that is neither a digit nor a dot must be the last
  // one. For "aliasidx-check 1.0\n", 19 characters long, that is position 18, the newline.
  EXPECT_EQ(version.Output.find_first_not_of("0123456789.", 15), version.Output.size() - 1) << version.Output;
  EXPECT_EQ(version.Output.back(), '\n');
}

TEST_F(CheckTest, MkboardWritesSoundBoards) {
  ProcessResult made = RunProcess(MKBOARD_BIN, {dir / "board", "--users", "700", "--seed", "3", "--nodes", "4"});
  ASSERT_EQ(made.ExitCode, 0) << made.Errors;
  EXPECT_NE(made.Output.find("700 records, 700 live"), std::string::npos) << made.Output;
  EXPECT_EQ(Check(dir / "board/USER.SL2").ExitCode, 0);
  Bytes config = ReadFileBytes(dir / "board/CONFIG.SL2");
  ASSERT_EQ(config.size(), ConfigFileSize);
  EXPECT_EQ(GetInt16(config.data(), ConfigNodeTotalAt), 4);
  // The same seed gives the same board.
  ASSERT_EQ(RunProcess(MKBOARD_BIN, {dir / "again", "--users", "700", "--seed", "3"}).ExitCode, 0);
  EXPECT_EQ(ReadFileBytes(dir / "board/USER.SL2"), ReadFileBytes(dir / "again/USER.SL2"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {dir / "x", "--users"}, {dir / "x", "--users", "-1"}, {dir / "x", "--sample", "--users", "3"},
           {dir / "x", "--seed", "4"}, {dir / "x", "--datapath", std::string(46, 'D')}}) {
    ProcessResult r = RunProcess(MKBOARD_BIN, args);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_NE(r.Errors.find("usage: mkboard DIR"), std::string::npos) << r.Errors;
  }
  // --help, wherever it stands, is the usage on standard output and writes
  // no board.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {dir / "helped", "--users", "5", "--help"}}) {
    ProcessResult r = RunProcess(MKBOARD_BIN, args);
    EXPECT_EQ(r.ExitCode, 0) << r.Errors;
    EXPECT_EQ(r.Errors, "");
    EXPECT_EQ(r.Output.rfind("usage: mkboard DIR", 0), 0u) << r.Output;
    EXPECT_NE(r.Output.find("  --datapath TEXT"), std::string::npos) << r.Output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "helped"));
}

}  // namespace
