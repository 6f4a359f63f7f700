// aliasidx-check --board: the board's two files found as the program finds
// them (CONFIG.SL2 in DIR, or the current directory and then REZER; the
// data path in every form the program takes), both checked, and the index
// compared with what a run over USER.SL2 enters. Indexes come from real
// runs of aliasidx, on the board itself or on another board whose index is
// then put in place; a run killed mid-walk leaves an index that the check
// calls incomplete until the next run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {

using Env = std::map<std::string, std::string>;

size_t CountPrefix(const std::string& output, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : SplitLines(output))
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

bool HasLine(const std::string& output, const std::string& line) {
  for (const std::string& l : SplitLines(output))
    if (l == line) return true;
  return false;
}

// A line that begins with prefix and ends with suffix (the record number
// of an ALIAS.SL2 record lies between them: it depends on the allocation).
bool HasLineAround(const std::string& output, const std::string& prefix, const std::string& suffix) {
  for (const std::string& l : SplitLines(output))
    if (l.size() >= prefix.size() + suffix.size() && l.rfind(prefix, 0) == 0 &&
        l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}


// True once the NodeCount of the record file has stayed the same for half
// a second: the run that fills it is stopped.
bool WaitUntilStill(const std::string& path) {
  uint32_t last = 0;
  int still = 0;
  for (int i = 0; i < 600 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Bytes file = ReadFileBytes(path);
    uint32_t count = file.size() >= 24 ? GetLong(file.data(), 20) : 0;
    still = count == last && count != 0 ? still + 1 : 0;
    last = count;
  }
  return still >= 5;
}

class BoardCheckTest : public ::testing::Test {
 protected:
  TempDir dir;

  // CONFIG.SL2 in configDir with the data path, USER.SL2 at userPath.
  void WriteBoard(const std::string& configDir, const std::vector<BoardUser>& users, const ConfigFields& config,
                  const std::string& userPath, const std::string& configName = "CONFIG.SL2") {
    MakeDirectory(configDir);
    ASSERT_TRUE(WriteConfig(configDir + "/" + configName, config));
    ASSERT_TRUE(WriteUserFile(userPath, users).Written);
  }
  void WriteBoard(const std::string& boardDir, const std::vector<BoardUser>& users) {
    ConfigFields config;
    config.TimerMethod = 9;
    WriteBoard(boardDir, users, config, boardDir + "/USER.SL2");
  }

  // A whole run of the program in cwd.
  void Index(const std::string& cwd, const Env& env = {}, bool purge = true) {
    ProcessOptions options;
    options.WorkingDirectory = cwd;
    options.SetEnv = env;
    ProcessResult run = RunProcess(ALIASIDX_BIN, purge ? std::vector<std::string>{"-P"} : std::vector<std::string>{},
                                   options);
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    ASSERT_NE(run.Output.find(" users processed"), std::string::npos) << run.Output;
  }

  // The checker in the test's own directory, not the board's.
  ProcessResult Check(const std::vector<std::string>& args, const Env& env = {}, const std::string& cwd = "") {
    ProcessOptions options;
    options.WorkingDirectory = cwd.empty() ? dir.Path : cwd;
    options.SetEnv = env;
    options.UnsetEnv = {"REZER"};
    for (const auto& [name, value] : env)
      if (name == "REZER") options.UnsetEnv.clear();
    return RunProcess(CHECK_BIN, args, options);
  }
};

TEST_F(BoardCheckTest, WholeIndexAfterARun) {
  std::string board = dir / "sample";
  WriteBoard(board, SampleBoard());
  // Before any run there is no index: USER.SL2 is checked alone, and the
  // board is not whole until a run makes one.
  ProcessResult none = Check({"--board", board});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_EQ(none.Errors, "");
  EXPECT_EQ(none.Output, "board: " + board + "/CONFIG.SL2, data path \"\"\n" + board +
                             "/USER.SL2: sound, 13 records, 12 in tree, 1 free\n" + "board: no index yet: " + board +
                             "/ALIAS.SL2 does not exist; a run of aliasidx makes it\n");

  // Without -P the rejected aliases stay in USER.SL2, so the board's rule
  // (names, earlier holders, case, the cut) decides what the index needs;
  // after a purging run the same index is still whole.
  for (bool purge : {false, true}) {
    Index(board, {}, purge);
    ProcessResult r = Check({"--board", board});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(r.Output, "board: " + board + "/CONFIG.SL2, data path \"\"\n" +
                            board + "/USER.SL2: sound, 13 records, 12 in tree, 1 free\n" +
                            board + "/ALIAS.SL2: sound, 17 records, 7 in tree, 10 free\n" +
                            "board: sound and whole, 7 aliases\n");
    EXPECT_EQ(r.Errors, "");
  }

  // Length bytes above 25: the run enters the first 25 characters, so the
  // second user's alias is the first one's after the cut.
  std::string odd = dir / "odd";
  BoardUser cut = UserOf("Ottilie Brenner Hasselbac", "Wintermoon Over The Fjord");
  cut.RawNameLength = 200;
  cut.RawAliasLength = 30;
  WriteBoard(odd, {cut, UserOf("Piet Brenner", "Wintermoon Over The Fjord")});
  Index(odd, {}, false);
  ProcessResult cutCheck = Check({"--board", odd});
  EXPECT_EQ(cutCheck.ExitCode, 0) << cutCheck.Output;
  EXPECT_EQ(LastLine(cutCheck.Output), "board: sound and whole, 1 alias") << cutCheck.Output;

  // A generated board with duplicates and aliases equal to names, indexed
  // by a purging run: the count is the run's own.
  std::string big = dir / "big";
  ProcessResult made = RunProcess(MKBOARD_BIN, {big, "--users", "3000", "--seed", "21"});
  ASSERT_EQ(made.ExitCode, 0) << made.Errors;
  ProcessOptions here;
  here.WorkingDirectory = big;
  ProcessResult run = RunProcess(ALIASIDX_BIN, {"-P"}, here);
  ASSERT_EQ(run.ExitCode, 0);
  size_t found = run.Output.rfind(" aliases found");
  ASSERT_NE(found, std::string::npos);
  size_t start = run.Output.rfind('\n', found) + 1;
  std::string aliases = run.Output.substr(start, found - start);
  ASSERT_NE(aliases, "3000");  // the board has duplicates: the rule is at work
  ProcessResult whole = Check({"--board", big + "/"});
  EXPECT_EQ(whole.ExitCode, 0) << whole.Output.substr(0, 2000);
  EXPECT_EQ(LastLine(whole.Output), "board: sound and whole, " + aliases + " aliases");
  EXPECT_TRUE(HasLine(whole.Output, big + "/USER.SL2: sound, 3000 records, 3000 in tree, 0 free"));
}

// The sample board against the index of a run over another board, one that
// differs from it by a user or two: what the board check names.
TEST_F(BoardCheckTest, IndexOfAnotherBoardIsNotWhole) {
  struct Line {
    std::string Prefix, Suffix;  // the whole line when Suffix is empty
  };
  struct Case {
    std::string What;
    std::vector<BoardUser> Board;    // the board checked
    std::vector<BoardUser> Indexed;  // the board whose run made the index
    std::vector<Line> Lines;
    std::string Verdict;
  };
  auto sample = [](const std::function<void(std::vector<BoardUser>&)>& change) {
    std::vector<BoardUser> users = SampleBoard();
    change(users);
    return users;
  };
  auto plus = [&](std::vector<BoardUser>& u) { u.push_back(UserOf("Wren Talbot", "Zephyr")); };
  std::vector<BoardUser> other = GenerateBoard(300, 9);
  std::vector<Case> cases = {
      {"a user added since the run", sample(plus), SampleBoard(),
       {{"incomplete: record 14 \"Wren Talbot\" holds the alias \"Zephyr\", which is not in the index", ""}},
       "board: 0 faults, 1 incomplete, 0 foreign entries"},
      {"a user gone since the run", SampleBoard(), sample(plus),
       {{"foreign entry: record ", " \"Zephyr\" for \"Wren Talbot\": no live user holds this alias"}},
       "board: 0 faults, 0 incomplete, 1 foreign entry"},
      {"a deleted user's alias", SampleBoard(), sample([](std::vector<BoardUser>& u) { u[10].Status = 0; }),
       {{"foreign entry: record ", " \"Ghost\" for \"Lena Ostrow\": no live user holds this alias"}},
       "board: 0 faults, 0 incomplete, 1 foreign entry"},
      {"a user renamed since the run", SampleBoard(),
       sample([](std::vector<BoardUser>& u) { u[4].Name = "Elio Brandtt"; }),
       {{"foreign entry: record ",
         " \"Nightowl\" for \"Elio Brandtt\": a run enters it for record 5 \"Elio Brandt\""}},
       "board: 0 faults, 0 incomplete, 1 foreign entry"},
      {"an alias that has become a user's name", SampleBoard(),
       sample([](std::vector<BoardUser>& u) { u[3].Name = "Bram Osterr"; }),
       {{"foreign entry: record ", " \"Bram Oster\" for \"Bram Osterr\": a run rejects it, it is a user's name"}},
       "board: 0 faults, 0 incomplete, 1 foreign entry"},
      {"the first holder deleted: the next one holds the alias",
       sample([](std::vector<BoardUser>& u) { u[4].Status = 0x80; }), SampleBoard(),
       {{"foreign entry: record ", " \"Nightowl\" for \"Elio Brandt\": a run enters it for record 7 \"Dora Finch\""}},
       "board: 0 faults, 0 incomplete, 1 foreign entry"},
      {"an index of no users", SampleBoard(), {},
       {{"incomplete: record 1 \"Hilde Marsh\" holds the alias \"Ace\", which is not in the index", ""},
        {"incomplete: record 3 \"Marta Quill\" holds the alias \"Quill\", which is not in the index", ""},
        {"incomplete: record 5 \"Elio Brandt\" holds the alias \"Nightowl\", which is not in the index", ""},
        {"incomplete: record 6 \"Ivo Keller\" holds the alias \"ACE\", which is not in the index", ""},
        {"incomplete: record 8 \"Ivo Kellerman\" holds the alias \"Aces\", which is not in the index", ""},
        {"incomplete: record 12 \"Kasimir Lutz\" holds the alias \"hilde marsh\", which is not in the index", ""},
        {"incomplete: record 13 \"Gus Harlow\" holds the alias \"TheQuickBrownFoxJumpsOver\", which is not in "
         "the index",
         ""}},
       "board: 0 faults, 7 incomplete, 0 foreign entries"},
      {"the index of an unrelated board", SampleBoard(), other, {}, ""},  // counts below
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string board = dir / ("board" + std::to_string(i)), indexed = dir / ("indexed" + std::to_string(i));
    WriteBoard(board, c.Board);
    WriteBoard(indexed, c.Indexed);
    Index(indexed, {}, false);
    WriteFileBytes(board + "/ALIAS.SL2", ReadFileBytes(indexed + "/ALIAS.SL2"));
    ProcessResult r = Check({"--board", board});
    EXPECT_EQ(r.ExitCode, 1) << c.What << "\n" << r.Output;
    for (const Line& l : c.Lines) {
      bool found = l.Suffix.empty() ? HasLine(r.Output, l.Prefix) : HasLineAround(r.Output, l.Prefix, l.Suffix);
      EXPECT_TRUE(found) << c.What << ": no line " << l.Prefix << "..." << l.Suffix << "\n" << r.Output;
    }
    if (!c.Verdict.empty()) {
      EXPECT_EQ(LastLine(r.Output), c.Verdict) << c.What;
      EXPECT_EQ(CountPrefix(r.Output, "incomplete: ") + CountPrefix(r.Output, "foreign entry: "), c.Lines.size())
          << c.What << "\n" << r.Output;
    } else {
      // Every record of the other index is foreign to this board (no
      // alias of the generated board is the sample's), every alias of the
      // sample is missing; the foreign lines stop at 100.
      int32_t foreign = static_cast<int32_t>(ReadRecordFileImage(board + "/ALIAS.SL2").NodeCount);
      ASSERT_GT(foreign, 100);
      EXPECT_EQ(LastLine(r.Output), "board: 0 faults, 7 incomplete, " + std::to_string(foreign) + " foreign entries");
      EXPECT_EQ(CountPrefix(r.Output, "incomplete: "), 7u);
      EXPECT_EQ(CountPrefix(r.Output, "foreign entry: "), 100u);
      EXPECT_TRUE(HasLine(r.Output, "... " + std::to_string(foreign - 100) + " more foreign entries")) << r.Output;
    }
  }
}

// Faults in either file make the board fail whatever the comparison says;
// files that cannot be compared are not.
TEST_F(BoardCheckTest, FaultsFailTheBoard) {
  std::string board = dir / "board";
  WriteBoard(board, SampleBoard());
  Index(board);
  const Bytes alias = ReadFileBytes(board + "/ALIAS.SL2");
  const Bytes user = ReadFileBytes(board + "/USER.SL2");

  Bytes counted = alias;
  PutLong(counted.data(), 20, 8);
  WriteFileBytes(board + "/ALIAS.SL2", counted);
  ProcessResult r = Check({"--board", board});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(HasLine(r.Output, "fault: tree: NodeCount is 8, but 7 records are in the tree")) << r.Output;
  EXPECT_TRUE(HasLine(r.Output, board + "/ALIAS.SL2: 1 fault")) << r.Output;
  EXPECT_EQ(LastLine(r.Output), "board: 1 fault, 0 incomplete, 0 foreign entries");

  WriteFileBytes(board + "/ALIAS.SL2", Bytes(alias.begin(), alias.begin() + 5));
  r = Check({"--board", board});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(LastLine(r.Output), "board: 1 fault; the index was not compared") << r.Output;

  // A USER.SL2 of 300-byte records is sound as a record file, but a run
  // refuses it.
  WriteFileBytes(board + "/ALIAS.SL2", alias);
  UserFileOptions wide;
  wide.RecordSize = 300;
  ASSERT_TRUE(WriteUserFile(board + "/USER.SL2", SampleBoard(), wide).Written);
  r = Check({"--board", board});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(HasLine(r.Output, board + "/USER.SL2: sound, 13 records, 12 in tree, 1 free")) << r.Output;
  EXPECT_TRUE(HasLine(r.Output, "fault: board: USER.SL2's RecordSize is 300; a run reads only 256-byte records and "
                                "refuses the file"))
      << r.Output;
  EXPECT_EQ(LastLine(r.Output), "board: 1 fault; the index was not compared");

  WriteFileBytes(board + "/USER.SL2", user);
  EXPECT_EQ(Check({"--board", board}).ExitCode, 0);
}

// SIGKILL in the middle of the walk: the index holds the aliases of the
// records before the kill, and the check names the first user after it;
// the next run makes it whole.
TEST_F(BoardCheckTest, KilledRunLeavesAnIncompleteIndex) {
  GenerateOptions unique;
  unique.DuplicateAliasPercent = 0;
  unique.NameAliasPercent = 0;
  const int32_t kUsers = 6000;
  std::vector<BoardUser> users = GenerateBoard(kUsers, 5, unique);
  std::string board = dir / "board";
  WriteBoard(board, users);
  auto pad = [](std::string s) {
    s.resize(26, ' ');
    return s;
  };
  // About 60 KB of output lie before this line, so it comes with the first
  // block; once it is read, nothing reads the pipe and the run stops on a
  // full pipe long before its end. It is killed once it stands still
  // there, between two aliases: a kill inside an insert may also leave
  // NodeCount one short, which would be a fault besides.
  const BoardUser& u = users[900];
  ProcessOptions here;
  here.WorkingDirectory = board;
  RunningProcess p = StartProcess(ALIASIDX_BIN, {"-P"}, here);
  ASSERT_GT(p.Pid, 0);
  ASSERT_TRUE(WaitForLine(p, "Name: " + pad(u.Name) + "Alias: " + pad(u.Alias), 60)) << p.Output.substr(0, 2000);
  ASSERT_TRUE(WaitUntilStill(board + "/ALIAS.SL2"));
  ProcessResult killed = FinishProcess(p, SIGKILL);
  ASSERT_EQ(killed.Signal, SIGKILL);

  RecordFileImage index = ReadRecordFileImage(board + "/ALIAS.SL2");
  int32_t entered = static_cast<int32_t>(index.NodeCount);
  ASSERT_GT(entered, 900);
  ASSERT_LT(entered, kUsers);
  ProcessResult r = Check({"--board", board});
  EXPECT_EQ(r.ExitCode, 1) << r.Output.substr(0, 2000);
  EXPECT_EQ(LastLine(r.Output), "board: 0 faults, " + std::to_string(kUsers - entered) + " incomplete, 0 foreign entries");
  // Records are entered in order: the first one missing is the next after
  // those in the index.
  const BoardUser& next = users[static_cast<size_t>(entered)];
  size_t firstMissing = r.Output.find("\nincomplete: ");
  ASSERT_NE(firstMissing, std::string::npos) << r.Output.substr(0, 2000);
  EXPECT_EQ(SplitLines(r.Output.substr(firstMissing + 1))[0], "incomplete: record " + std::to_string(entered + 1) + " \"" + next.Name +
                                    "\" holds the alias \"" + next.Alias + "\", which is not in the index");
  EXPECT_EQ(CountPrefix(r.Output, "incomplete: "), 100u);
  EXPECT_TRUE(HasLine(r.Output, "... " + std::to_string(kUsers - entered - 100) + " more incomplete"));

  Index(board);
  r = Check({"--board", board});
  EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(0, 2000);
  EXPECT_EQ(LastLine(r.Output), "board: sound and whole, 6000 aliases");
}

// --board DIR: the data path counts from DIR as if the program ran there
// (the checker runs elsewhere), in every form the program takes.
TEST_F(BoardCheckTest, DataPathFromTheBoardDirectory) {
  struct Case {
    std::string What;
    std::string DataPath;
    int RawLength = -1;
    std::string UserFile;  // where USER.SL2 lies, below the test's directory
    std::string ConfigName = "CONFIG.SL2";
    Env Drives;
  };
  std::vector<Case> cases = {
      {"a subdirectory", "data\\", -1, "b0/data/USER.SL2", "CONFIG.SL2", {}},
      {"other letter case on disk", "Data\\", -1, "b1/DATA/user.sl2", "config.sl2", {}},
      {"a mapped drive in lower case", "c:\\bbs\\", -1, "c2/BBS/USER.SL2", "CONFIG.SL2", {{"DOSDRIVE_C", "c2"}}},
      {"a drive alone", "C:", -1, "c3/USER.SL2", "CONFIG.SL2", {{"DOSDRIVE_C", "c3"}}},
      {"a length byte above 45 and a zero byte", std::string("data\\\0USER.SL2 beyond", 21), 200, "b4/data/USER.SL2",
       "CONFIG.SL2", {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string board = dir / ("b" + std::to_string(i));
    Env env;
    for (const auto& [name, value] : c.Drives) env[name] = dir / value;
    std::string userPath = dir / c.UserFile;
    MakeDirectory(userPath.substr(0, userPath.rfind('/')));
    ConfigFields config;
    config.TimerMethod = 9;
    config.DataPath = c.DataPath;
    config.RawDataPathLength = c.RawLength;
    WriteBoard(board, SampleBoard(), config, userPath, c.ConfigName);
    Index(board, env);
    std::string userDir = userPath.substr(0, userPath.rfind('/'));
    ASSERT_TRUE(FileExists(userDir + "/ALIAS.SL2")) << c.What;
    ProcessResult r = Check({"--board", board}, env);
    EXPECT_EQ(r.ExitCode, 0) << c.What << "\n" << r.Output << r.Errors;
    std::vector<std::string> lines = SplitLines(r.Output);
    ASSERT_EQ(lines.size(), 4u) << c.What << "\n" << r.Output;
    EXPECT_EQ(lines[0].rfind("board: " + board + "/" + c.ConfigName + ", data path \"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], userPath + ": sound, 13 records, 12 in tree, 1 free") << c.What;
    EXPECT_EQ(lines[2], userDir + "/ALIAS.SL2: sound, 17 records, 7 in tree, 10 free") << c.What;
    EXPECT_EQ(lines[3], "board: sound and whole, 7 aliases") << c.What;
  }
}

TEST_F(BoardCheckTest, BoardsThatCannotBeRead) {
  std::string good = dir / "good";
  WriteBoard(good, SampleBoard());
  Index(good);
  struct Case {
    std::string What;
    std::string DataPath;
    size_t ConfigSize = ConfigFileSize;
    bool Config = true;
    std::string Message;
  };
  std::vector<Case> cases = {
      {"an unmapped drive", "C:\\BBS\\", ConfigFileSize, true,
       "aliasidx-check: cannot read C:\\BBS\\USER.SL2: drive C: is not mapped to a directory; set DOSDRIVE_C to "
       "the directory that holds drive C:'s files\n"},
      {"a missing directory", "nodir\\", ConfigFileSize, true,
       "aliasidx-check: cannot read nodir\\USER.SL2 (counted from " + dir / "bad1" +
           "): a directory on its path does not exist\n"},
      {"a short CONFIG.SL2", "", ConfigFileSize - 1, true, "/CONFIG.SL2 is 6857 bytes, not the 6858 bytes of CONFIG.SL2\n"},
      {"a long CONFIG.SL2", "", ConfigFileSize + 65536, true,
       "/CONFIG.SL2 is 72394 bytes, not the 6858 bytes of CONFIG.SL2\n"},
      {"no CONFIG.SL2 in DIR, whatever REZER says", "", ConfigFileSize, false, "aliasidx-check: no CONFIG.SL2 in "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string board = dir / ("bad" + std::to_string(i));
    MakeDirectory(board);
    ASSERT_TRUE(WriteUserFile(board + "/USER.SL2", SampleBoard()).Written);
    WriteFileBytes(board + "/ALIAS.SL2", ReadFileBytes(good + "/ALIAS.SL2"));
    if (c.Config) {
      ConfigFields config;
      config.DataPath = c.DataPath;
      config.Size = c.ConfigSize;
      ASSERT_TRUE(WriteConfig(board + "/CONFIG.SL2", config));
    }
    ProcessResult r = Check({"--board", board}, {{"REZER", good}});
    EXPECT_EQ(r.ExitCode, 2) << c.What;
    EXPECT_EQ(r.Output, "") << c.What;
    EXPECT_NE(r.Errors.find(c.Message), std::string::npos) << c.What << "\n" << r.Errors;
  }
  ProcessResult r = Check({"--board", dir / "nowhere"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "aliasidx-check: cannot enter " + dir / "nowhere" + ": does not exist\n");
}

// A board the checker can read but a run would refuse: each cause is
// named before the verdict, and the exit code is 3 whatever the verdict
// (a script that checks before its run learns the run would fail).
TEST_F(BoardCheckTest, WhatARunWouldRefuseIsNamed) {
  struct Case {
    const char* What;
    std::function<void(const std::string& board, const std::string& elsewhere)> Make;
    std::string File;   // the file named, within the board
    std::string Cause;  // what follows its path
  };
  const std::vector<Case> cases = {
      {"a read-only USER.SL2", [](const std::string& b, const std::string&) { chmod((b + "/USER.SL2").c_str(), 0444); },
       "USER.SL2", "is read-only; aliasidx opens it for writing: make it writable for the board"},
      {"a read-only CONFIG.SL2",
       [](const std::string& b, const std::string&) { chmod((b + "/CONFIG.SL2").c_str(), 0444); }, "CONFIG.SL2",
       "is read-only; aliasidx opens it for writing: make it writable for the board"},
      {"a link in ALIAS.SL2's place",
       [](const std::string& b, const std::string& elsewhere) {
         std::rename((b + "/ALIAS.SL2").c_str(), (elsewhere + "/ALIAS.SL2").c_str());
         ASSERT_EQ(symlink((elsewhere + "/ALIAS.SL2").c_str(), (b + "/ALIAS.SL2").c_str()), 0);
       },
       "ALIAS.SL2",
       "is a link; aliasidx never cuts a file through a link: remove it, and the next run makes an ordinary file"},
      {"ALIAS.SL2 under a second name",
       [](const std::string& b, const std::string& elsewhere) {
         ASSERT_EQ(link((b + "/ALIAS.SL2").c_str(), (elsewhere + "/kept.sl2").c_str()), 0);
       },
       "ALIAS.SL2",
       "has another name as well (a hard link); aliasidx never cuts a file known under another name: remove the "
       "other name"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string board = dir / ("refused" + std::to_string(i)), elsewhere = dir / ("elsewhere" + std::to_string(i));
    MakeDirectory(elsewhere);
    WriteBoard(board, SampleBoard());
    Index(board);
    c.Make(board, elsewhere);
    ProcessResult r = Check({"--board", board});
    EXPECT_EQ(r.ExitCode, 3) << c.What << "\n" << r.Output << r.Errors;
    std::vector<std::string> lines = SplitLines(r.Output);
    ASSERT_GE(lines.size(), 2u) << c.What;
    EXPECT_EQ(lines[lines.size() - 2], "board: aliasidx could not run: " + board + "/" + c.File + " " + c.Cause)
        << c.What;
    EXPECT_EQ(lines.back(), "board: sound and whole, 7 aliases") << c.What;
    // And the run refuses indeed: nothing is built. (The POSIX program the
    // checker was built beside: under Wine a link of the host is no link
    // to the Windows program.)
    ProcessOptions here;
    here.WorkingDirectory = board;
    here.UnsetEnv = {"REZER"};
    here.AsBuilt = true;
    EXPECT_EQ(RunProcess(ALIASIDX_BIN, {}, here).ExitCode, 1) << c.What;
  }
}

// --board without DIR: the program's own search.
TEST_F(BoardCheckTest, SearchOfTheProgram) {
  // The current directory's board wins over REZER's, which has no index.
  std::string here = dir / "here", there = dir / "there";
  WriteBoard(here, SampleBoard());
  Index(here);
  ConfigFields elsewhere;
  elsewhere.DataPath = "T:\\";
  WriteBoard(there, {UserOf("Una Vale", "Vale")}, elsewhere, there + "/USER.SL2");
  ProcessResult r = Check({"--board"}, {{"REZER", there}, {"DOSDRIVE_T", there}}, here);
  EXPECT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  ASSERT_FALSE(r.Output.empty());
  EXPECT_EQ(SplitLines(r.Output)[0], "board: CONFIG.SL2, data path \"\"");
  EXPECT_EQ(LastLine(r.Output), "board: sound and whole, 7 aliases");

  // No CONFIG.SL2 here: REZER, a DOS path of which only the first 60
  // characters count, found in other letter case; the data on drive D.
  std::string longName(57, 'b');
  std::string configDir = dir / ("drive-c/" + longName);
  std::string dataDir = dir / "drive-d";
  MakeDirectory(dir / "drive-c");
  MakeDirectory(dataDir);
  ConfigFields onD;
  onD.DataPath = "D:\\";
  onD.TimerMethod = 9;
  WriteBoard(configDir, SampleBoard(), onD, dataDir + "/USER.SL2");
  std::string rezer = "C:\\" + std::string(57, 'B');
  ASSERT_EQ(rezer.size(), 60u);
  Env env = {{"DOSDRIVE_C", dir / "drive-c"}, {"DOSDRIVE_D", dataDir}, {"REZER", rezer + "\\IGNORED"}};
  std::string empty = dir / "empty";
  MakeDirectory(empty);
  Index(empty, env);
  r = Check({"--board"}, env, empty);
  EXPECT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  EXPECT_EQ(r.Output, "board: " + configDir + "/CONFIG.SL2, data path \"D:\\\"\n" + dataDir +
                          "/USER.SL2: sound, 13 records, 12 in tree, 1 free\n" + dataDir +
                          "/ALIAS.SL2: sound, 17 records, 7 in tree, 10 free\n" +
                          "board: sound and whole, 7 aliases\n");

  r = Check({"--board"}, {}, empty);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "aliasidx-check: no CONFIG.SL2 in the current directory " + empty + ", and REZER is not set\n");
  r = Check({"--board"}, {{"REZER", dir / "nowhere"}}, empty);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "aliasidx-check: no CONFIG.SL2 in the current directory " + empty + ", nor in REZER's directory " +
                          dir / "nowhere" + ", which does not exist\n");
}

}  // namespace
