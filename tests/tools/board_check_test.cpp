// aliasidx-check --board: the board's two files found as the program finds
// them (CONFIG.SL2 in DIR, or the current directory and then REZER; the
// data path in every form the program takes), both checked, and the index
// compared with what a run over USER.SL2 enters. Indexes come from real
// runs of aliasidx, on the board itself or on another board whose index is
// then put in place; a run killed mid-walk leaves an index that the check
// calls incomplete until the next run. A board that a run refuses is named
// so (exit 3) exactly where the real program, run on the same board,
// refuses it and changes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"
#include "tools/record_check.h"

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
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_TRUE(HasLine(r.Output, board + "/USER.SL2: sound, 13 records, 12 in tree, 1 free")) << r.Output;
  EXPECT_TRUE(HasLine(r.Output, "fault: board: USER.SL2's RecordSize is 300; a run reads only 256-byte records and "
                                "refuses the file"))
      << r.Output;
  EXPECT_EQ(LastLine(r.Output), "board: 1 fault; the index was not compared");

  WriteFileBytes(board + "/USER.SL2", user);
  EXPECT_EQ(Check({"--board", board}).ExitCode, 0);
}

// SIGKILL in the middle of the walk: the run writes its index whole at its
// end, so a new board is left with the empty index the create made; the
// check names every user's alias missing, from the first record on, and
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
  // full pipe long before its end, where it is killed.
  const BoardUser& u = users[900];
  ProcessOptions here;
  here.WorkingDirectory = board;
  RunningProcess p = StartProcess(ALIASIDX_BIN, {"-P"}, here);
  ASSERT_GT(p.Pid, 0);
  ASSERT_TRUE(WaitForLine(p, "Name: " + pad(u.Name) + "Alias: " + pad(u.Alias), 60)) << p.Output.substr(0, 2000);
  ProcessResult killed = FinishProcess(p, SIGKILL);
  ASSERT_EQ(killed.Signal, SIGKILL);

  RecordFileImage index = ReadRecordFileImage(board + "/ALIAS.SL2");
  EXPECT_EQ(index.NodeCount, 0u);
  ProcessResult r = Check({"--board", board});
  EXPECT_EQ(r.ExitCode, 1) << r.Output.substr(0, 2000);
  EXPECT_EQ(LastLine(r.Output), "board: 0 faults, " + std::to_string(kUsers) + " incomplete, 0 foreign entries");
  size_t firstMissing = r.Output.find("\nincomplete: ");
  ASSERT_NE(firstMissing, std::string::npos) << r.Output.substr(0, 2000);
  EXPECT_EQ(SplitLines(r.Output.substr(firstMissing + 1))[0], "incomplete: record 1 \"" + users[0].Name +
                                    "\" holds the alias \"" + users[0].Alias + "\", which is not in the index");
  EXPECT_EQ(CountPrefix(r.Output, "incomplete: "), 100u);
  EXPECT_TRUE(HasLine(r.Output, "... " + std::to_string(kUsers - 100) + " more incomplete"));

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
    std::string board = dir / std::string("b").append(std::to_string(i));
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

// Where there is no board to judge, nothing is printed on standard output
// and the exit code is 2: the board's directory cannot be entered, or holds
// no CONFIG.SL2 (REZER is not looked at then). A board whose CONFIG.SL2 is
// found but refused is one a run refuses (below).
TEST_F(BoardCheckTest, NoBoardToJudge) {
  std::string good = dir / "good";
  WriteBoard(good, SampleBoard());
  Index(good);
  std::string board = dir / "noconfig";
  MakeDirectory(board);
  ASSERT_TRUE(WriteUserFile(board + "/USER.SL2", SampleBoard()).Written);
  ProcessResult r = Check({"--board", board}, {{"REZER", good}});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Errors, "aliasidx-check: no CONFIG.SL2 in " + board + "\n");
  r = Check({"--board", dir / "nowhere"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Errors, "aliasidx-check: cannot enter " + dir / "nowhere" + ": does not exist\n");
}

// ---- What a run refuses ---------------------------------------------------

constexpr int kNobody = 65534;
// The byte that every copy of aliasidx locks on USER.SL2 while it runs.
constexpr long kRunGuardOffset = 1L << 32;

std::string UserNameOf(uid_t uid) {
  struct passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

// The board's directory as it stands: each entry's kind and, for a plain
// file, its bytes (its size alone when it is too large to hold), a link's
// target. Nothing opens a pipe or a device.
std::map<std::string, std::string> Snapshot(const std::string& directory) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string path = entry.path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string& seen = entries[entry.path().filename().string()];
    if (S_ISLNK(st.st_mode)) {
      seen = "link to " + std::filesystem::read_symlink(entry.path(), error).string();
    } else if (S_ISREG(st.st_mode) && st.st_size <= (1 << 24)) {
      Bytes bytes = ReadFileBytes(path);
      seen = "file " + std::string(bytes.begin(), bytes.end());
    } else {
      seen = "mode " + std::to_string(st.st_mode) + ", " + std::to_string(st.st_size) + " bytes";
    }
  }
  return entries;
}

// An inode flag set with chattr (FS_APPEND_FL, FS_IMMUTABLE_FL), taken off
// again when the row ends so that the directory can be removed.
bool SetInodeFlag(const std::string& path, int flag, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// One board spoiled for a row; what it set up is undone at its end.
struct Spoiled {
  std::string Board, Elsewhere;
  std::optional<HeldLock> Held;
  std::vector<std::pair<std::string, int>> Flags;
  std::string Mounted;
  std::string User() const { return Board + "/USER.SL2"; }
  std::string Alias() const { return Board + "/ALIAS.SL2"; }
  // "" when set, else why the row cannot be made here.
  std::string Flag(const std::string& path, int flag) {
    if (!SetInodeFlag(path, flag, true))
      return "needs root and a file system that keeps chattr's flags (it fails on " + path + ")";
    Flags.push_back({path, flag});
    return "";
  }
  ~Spoiled() {
    if (Held) ReleaseLock(*Held);
    for (const auto& [path, flag] : Flags) SetInodeFlag(path, flag, false);
    if (!Mounted.empty()) umount2(Mounted.c_str(), MNT_DETACH);
  }
};

// Writes a 32-bit value into a record of USER.SL2 (0 the header).
void PutUserLong(const std::string& path, int32_t record, uint32_t at, int32_t value) {
  Bytes bytes = ReadFileBytes(path);
  uint32_t offset = record == 0 ? at : static_cast<uint32_t>(UserDataOffset + (record - 1) * UserRecordSize) + at;
  PutInt32(bytes.data(), offset, value);
  WriteFileBytes(path, bytes);
}

void PutConfig(const std::string& board, const ConfigFields& fields) {
  ConfigFields config = fields;
  config.TimerMethod = 9;
  ASSERT_TRUE(WriteConfig(board + "/CONFIG.SL2", config));
}

// A board that a run of aliasidx refuses before it changes anything, and
// the boards beside them that it builds: the checker names the run's cause
// on the board's file before its verdict and ends with 3 where the run
// refuses, and never where it builds; the run, on the same board, refuses
// there too and leaves every file as it was. Neither program changes a
// file of a refused board. The sample board's name tree is rooted at
// record 1, and record 4 (Bram Oster) is a leaf on the way of the name
// tests of the aliases "Ace", "ACE" and "Aces": a run meets damage there
// in its name tests too, however early it looks at the whole tree (what
// only that look finds is UserFileRefusalTest's).
TEST_F(BoardCheckTest, RefusedWhereARunRefuses) {
  using Make = std::function<std::string(Spoiled&)>;
  struct Row {
    const char* What;
    const char* File;   // the board's file the line names ("" for none)
    std::string Cause;  // after its name ({user}: who runs, {owner}: the files' owner); "" when a run builds
    Make Spoil;         // "" once made; "needs ..." where it cannot be made here; else what failed
    bool AsOtherUser = false;  // both programs as an ordinary user of a board root owns (needs root)
    std::string Named = "";    // the file's name in the line, where it is no host path in the board
    int RunExit = 0;           // the run's exit code: 0 either refusal (1 or 2); a build in a row without a cause
    int CheckExit = 1;         // the checker's, in a row without a cause
  };
  auto mode = [](const char* file, mode_t m) {
    return [=](Spoiled& s) { return chmod((s.Board + "/" + file).c_str(), m) == 0 ? "" : std::string("chmod"); };
  };
  auto flag = [](const char* file, int f) { return [=](Spoiled& s) { return s.Flag(s.Board + "/" + file, f); }; };
  auto replace = [](const char* file, const std::function<int(const std::string&, Spoiled&)>& make) {
    return [=](Spoiled& s) {
      std::string path = s.Board + "/" + file;
      std::remove(path.c_str());
      return make(path, s) == 0 ? "" : "cannot make " + path;
    };
  };
  auto link = [](const char* file, const char* target) {
    return [=](Spoiled& s) {
      std::string path = s.Board + "/" + file, to = std::string(target);
      if (to.empty()) to = s.Elsewhere + "/moved";
      if (to == s.Elsewhere + "/moved") std::rename(path.c_str(), to.c_str());
      std::remove(path.c_str());
      return symlink(to.c_str(), path.c_str()) == 0 ? "" : "symlink";
    };
  };
  auto config = [](const ConfigFields& fields) {
    return [=](Spoiled& s) {
      PutConfig(s.Board, fields);
      return std::string();
    };
  };
  auto userLong = [](int32_t record, uint32_t at, int32_t value) {
    return [=](Spoiled& s) {
      PutUserLong(s.User(), record, at, value);
      return std::string();
    };
  };
  auto withSize = [](size_t size) {
    ConfigFields c;
    c.Size = size;
    return c;
  };
  auto withVersion = [](int16_t version) {
    ConfigFields c;
    c.ConfigVersion = version;
    return c;
  };
  auto withDataPath = [](const std::string& path) {
    ConfigFields c;
    c.DataPath = path;
    return c;
  };
  auto userSize = [](uint64_t size) {
    return [=](Spoiled& s) {
      bool cut = truncate(s.User().c_str(), static_cast<off_t>(size)) == 0;
      return cut ? "" : "needs a file system that takes a file of that size";
    };
  };
  const std::string kAppendOnly = "cannot be opened for reading and writing: access denied (an append-only or "
                                  "immutable file, say)";
  const std::string kTree = "its tree is damaged (links form a cycle or lead outside the file): ";
  const std::string kFifo = "is a FIFO, not a file";
  const std::string kDevice = "is a device, not a file";
  const std::string kReadOnly = "is read-only; make it writable for the board";
  const std::string kLink = "is a link; aliasidx never cuts a file through a link: remove it, and ALIAS.SL2 is made "
                            "anew";
  const std::vector<Row> rows = {
      {"CONFIG.SL2 a byte short", "CONFIG.SL2",
       "is 6857 bytes long, where the configuration this program reads has 6858; run the board's CONFIG program",
       config(withSize(ConfigFileSize - 1))},
      {"CONFIG.SL2 64 KiB too long", "CONFIG.SL2",
       "is 72394 bytes long, where the configuration this program reads has 6858; run the board's CONFIG program",
       config(withSize(ConfigFileSize + 65536))},
      {"CONFIG.SL2 of version 199", "CONFIG.SL2",
       "is of version 199, older than this program reads; run the board's CONFIG program", config(withVersion(199))},
      {"CONFIG.SL2 of version 299", "CONFIG.SL2",
       "is of version 299; this program needs a board of version 300 or later", config(withVersion(299))},
      {"CONFIG.SL2 read-only", "CONFIG.SL2", kReadOnly, mode("CONFIG.SL2", 0444)},
      {"CONFIG.SL2 append-only", "CONFIG.SL2", kAppendOnly, flag("CONFIG.SL2", FS_APPEND_FL)},
      {"CONFIG.SL2 not writable by this user", "CONFIG.SL2", "user {user} may not write it (owner {owner}, mode 0644)",
       mode("CONFIG.SL2", 0644), true},
      {"a data path on a drive with no mapping", "",
       "drive C: is not mapped to a directory; set DOSDRIVE_C to the directory that holds drive C:'s files",
       config(withDataPath("C:\\BBS\\")), false, "C:\\BBS\\USER.SL2:"},
      {"a data path through a missing directory", "", "a directory on its path does not exist",
       config(withDataPath("nodir\\")), false, "nodir\\USER.SL2 (counted from {board}):"},
      {"no USER.SL2", "USER.SL2", "does not exist",
       [](Spoiled& s) { return std::remove(s.User().c_str()) == 0 ? "" : "rm"; }},
      {"USER.SL2 a directory", "USER.SL2", "is a directory, not a file",
       replace("USER.SL2", [](const std::string& p, Spoiled&) { return mkdir(p.c_str(), 0777); })},
      {"USER.SL2 a FIFO", "USER.SL2", kFifo,
       replace("USER.SL2", [](const std::string& p, Spoiled&) { return mkfifo(p.c_str(), 0666); })},
      {"USER.SL2 a link to a device", "USER.SL2", kDevice, link("USER.SL2", "/dev/null")},
      {"USER.SL2 read-only", "USER.SL2", kReadOnly, mode("USER.SL2", 0444)},
      {"USER.SL2 append-only", "USER.SL2", kAppendOnly, flag("USER.SL2", FS_APPEND_FL)},
      {"USER.SL2 immutable", "USER.SL2", kAppendOnly, flag("USER.SL2", FS_IMMUTABLE_FL)},
      {"USER.SL2 not writable by this user", "USER.SL2", "user {user} may not write it (owner {owner}, mode 0644)",
       mode("USER.SL2", 0644), true},
      {"USER.SL2 not readable by this user", "USER.SL2", "user {user} may not read it (owner {owner}, mode 0600)",
       mode("USER.SL2", 0600), true},
      {"another copy of aliasidx running", "USER.SL2",
       "another copy of aliasidx is running on this board (it holds the file's run guard); let it end, then run again",
       [](Spoiled& s) {
         s.Held = HoldLock(s.User(), kRunGuardOffset, 1);
         return s.Held ? "" : "no second process holds the run guard";
       }},
      {"USER.SL2 cut inside its header", "USER.SL2", "is shorter than its records say (cut short or damaged)",
       userSize(5)},
      {"USER.SL2 of 5-byte records", "USER.SL2",
       "its header is not a record file's (record size 5, records from byte 268); restore it from a backup",
       [](Spoiled& s) {
         Bytes bytes = ReadFileBytes(s.User());
         PutWord(bytes.data(), 2, 5);
         WriteFileBytes(s.User(), bytes);
         return std::string();
       }},
      {"USER.SL2's records from byte 11", "USER.SL2",
       "its header is not a record file's (record size 256, records from byte 11); restore it from a backup",
       userLong(0, 4, 11)},
      {"USER.SL2 of 300-byte records", "USER.SL2",
       "is not laid out as the board's user file: record size 300, expected 256",
       [](Spoiled& s) {
         UserFileOptions wide;
         wide.RecordSize = 300;
         return WriteUserFile(s.User(), SampleBoard(), wide).Written ? "" : "write";
       }},
      {"USER.SL2's records beyond its end", "USER.SL2",
       "is not laid out as the board's user file: records begin at byte 100000, beyond the end of the file",
       userLong(0, 4, 100000)},
      {"USER.SL2 beyond 2 GiB", "USER.SL2",
       "is 2147483648 bytes, beyond what 32-bit record offsets reach: a run stops at its size (run-time error 031)",
       userSize(uint64_t(1) << 31), false, "", 31},
      {"a negative Root", "USER.SL2", kTree + "Root names record -1, outside records 1..13", userLong(0, 12, -1)},
      {"a Root beyond the file", "USER.SL2", kTree + "Root names record 14, outside records 1..13",
       userLong(0, 12, 14)},
      {"a link back to the root", "USER.SL2",
       kTree + "LessLink of record 4 names record 1, which lies on the path from Root to it: the links form a cycle",
       userLong(4, LessLinkAt, 1)},
      {"a negative link", "USER.SL2", kTree + "LessLink of record 4 names record -3, outside records 1..13",
       userLong(4, LessLinkAt, -3)},
      {"a link beyond the file", "USER.SL2", kTree + "LessLink of record 4 names record 500, outside records 1..13",
       userLong(4, LessLinkAt, 500)},
      {"ALIAS.SL2 a link to a file elsewhere", "ALIAS.SL2", kLink, link("ALIAS.SL2", "")},
      {"ALIAS.SL2 a link to nothing", "ALIAS.SL2", kLink, link("ALIAS.SL2", "/nonexistent/ALIAS.SL2")},
      {"ALIAS.SL2 a link to a device", "ALIAS.SL2", kLink, link("ALIAS.SL2", "/dev/zero")},
      {"ALIAS.SL2 under a second name", "ALIAS.SL2",
       "has another name as well (a hard link); aliasidx never cuts a file known under another name: remove the "
       "other name",
       [](Spoiled& s) { return ::link(s.Alias().c_str(), (s.Elsewhere + "/kept.sl2").c_str()) == 0 ? "" : "link"; }},
      {"ALIAS.SL2 a directory", "ALIAS.SL2", "is a directory, not a file",
       replace("ALIAS.SL2", [](const std::string& p, Spoiled&) { return mkdir(p.c_str(), 0777); })},
      {"ALIAS.SL2 a FIFO", "ALIAS.SL2", kFifo,
       replace("ALIAS.SL2", [](const std::string& p, Spoiled&) { return mkfifo(p.c_str(), 0666); })},
      {"ALIAS.SL2 read-only", "ALIAS.SL2", kReadOnly, mode("ALIAS.SL2", 0444)},
      {"ALIAS.SL2 append-only", "ALIAS.SL2", kAppendOnly, flag("ALIAS.SL2", FS_APPEND_FL)},
      {"ALIAS.SL2 immutable", "ALIAS.SL2", kAppendOnly, flag("ALIAS.SL2", FS_IMMUTABLE_FL)},
      {"ALIAS.SL2 not writable by this user", "ALIAS.SL2", "user {user} may not write it (owner {owner}, mode 0644)",
       mode("ALIAS.SL2", 0644), true},
      {"ALIAS.SL2 that is USER.SL2 itself", "ALIAS.SL2",
       "is USER.SL2 itself under another name; ALIAS.SL2 must be a file of its own",
       [](Spoiled& s) {
         if (mount(s.User().c_str(), s.Alias().c_str(), nullptr, MS_BIND, nullptr) != 0)
           return std::string("needs root and a system that allows a bind mount of USER.SL2 over ALIAS.SL2");
         s.Mounted = s.Alias();
         return std::string();
       }},
      {"no ALIAS.SL2 where this user may make none", "ALIAS.SL2", "user {user} may not make files in {board}",
       [](Spoiled& s) {
         bool made = std::remove(s.Alias().c_str()) == 0 && chmod(s.Board.c_str(), 0755) == 0;
         return made ? "" : "chmod";
       },
       true},
      {"ALIAS.SL2's header held by another node", "ALIAS.SL2",
       "another node holds its header locked; run again once that node is done with it",
       [](Spoiled& s) {
         s.Held = HoldLock(s.Alias(), 0, 12);
         return s.Held ? "" : "no second process holds the header";
       }},
      // Beside them, boards that the run builds: faults the run walks past,
      // and a board with no index yet.
      {"a record reached by two paths", "", "", userLong(13, LessLinkAt, 7)},
      {"a free record in the tree", "", "",
       [](Spoiled& s) {
         PutUserLong(s.User(), 11, 1, 0);  // the Ghost's links (its Reserved and NextFree) cleared
         PutUserLong(s.User(), 11, 5, 0);
         PutUserLong(s.User(), 7, GreaterLinkAt, 11);
         return std::string();
       }},
      {"keys out of order", "", "",
       [](Spoiled& s) {
         Bytes bytes = ReadFileBytes(s.User());
         bytes[UserDataOffset + 11 * UserRecordSize + NameAt + 1] = 'A';  // Kasimir Lutz, a greater leaf: "Aasimir"
         WriteFileBytes(s.User(), bytes);
         return std::string();
       }},
      {"no ALIAS.SL2 yet", "", "", [](Spoiled& s) { return std::remove(s.Alias().c_str()) == 0 ? "" : "rm"; }},
  };

  const bool root = geteuid() == 0;
  TempDir programs;  // copies of both programs an ordinary user can reach
  std::string why, asOther = root ? CopyRunnableBy(ALIASIDX_BIN, programs.Path, kNobody, why) : "";
  std::string checkAsOther = asOther.empty() ? "" : CopyRunnableBy(CHECK_BIN, programs.Path, kNobody, why);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.What);
    if (row.AsOtherUser && (!root || checkAsOther.empty())) {
      std::printf("skipped: %s: %s\n", row.What, root ? why.c_str() : "needs root to run as another user");
      continue;
    }
    Spoiled s;
    s.Board = dir / ("refused" + std::to_string(i));
    s.Elsewhere = dir / ("elsewhere" + std::to_string(i));
    MakeDirectory(s.Elsewhere);
    WriteBoard(s.Board, SampleBoard());
    Index(s.Board);
    if (row.AsOtherUser) {
      // The board is root's, and everything but what the row spoils is
      // the other user's to write.
      for (const std::string& path : {s.Board + "/CONFIG.SL2", s.User(), s.Alias()}) chmod(path.c_str(), 0666);
      chmod(s.Board.c_str(), 0777);
    }
    std::string unmade = row.Spoil(s);
    if (HasFatalFailure()) return;
    if (unmade.rfind("needs ", 0) == 0) {
      std::printf("skipped: %s: %s\n", row.What, unmade.c_str());
      continue;
    }
    if (!unmade.empty()) {
      ADD_FAILURE() << "the board was not made: " << unmade;
      continue;
    }
    const std::map<std::string, std::string> before = Snapshot(s.Board);

    ProcessOptions options;
    options.WorkingDirectory = dir.Path;
    options.UnsetEnv = {"REZER", "DOSDRIVE_C"};
    options.RunAs = row.AsOtherUser ? kNobody : -1;
    ProcessResult check = RunProcess(row.AsOtherUser ? checkAsOther : CHECK_BIN, {"--board", s.Board}, options);
    std::vector<std::string> lines = SplitLines(check.Output);
    std::vector<std::string> refusals;
    for (const std::string& line : lines)
      if (line.rfind("board: aliasidx could not run: ", 0) == 0) refusals.push_back(line);
    if (row.Cause.empty()) {
      EXPECT_EQ(check.ExitCode, row.CheckExit) << check.Output << check.Errors;
      EXPECT_TRUE(refusals.empty()) << check.Output;
    } else {
      auto filled = [&](std::string text) {
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{user}", UserNameOf(kNobody)},
                                          {"{owner}", UserNameOf(geteuid())}, {"{board}", s.Board}})
          for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), value);
        return text;
      };
      std::string named = row.Named.empty() ? s.Board + "/" + row.File : filled(row.Named);
      EXPECT_EQ(check.ExitCode, 3) << check.Output << check.Errors;
      EXPECT_EQ(refusals, std::vector<std::string>{"board: aliasidx could not run: " + named + " " + filled(row.Cause)})
          << check.Output;
      // Before the verdict, which is the last line.
      ASSERT_GE(lines.size(), 2u) << check.Output;
      EXPECT_EQ(lines[lines.size() - 2], refusals.empty() ? "" : refusals.front());
      EXPECT_EQ(lines.back().rfind("board: ", 0), 0u) << check.Output;
      EXPECT_EQ(lines.back().find("board: aliasidx could not run: "), std::string::npos) << check.Output;
      EXPECT_EQ(Snapshot(s.Board), before) << "the check changed the board";
    }

    // The run on the same board.
    options.WorkingDirectory = s.Board;
    options.AsBuilt = true;
    ProcessResult run = RunProcess(row.AsOtherUser ? asOther : ALIASIDX_BIN, {}, options);
    if (row.Cause.empty()) {
      EXPECT_EQ(run.ExitCode, 0) << run.Output << run.Errors;
      continue;
    }
    if (row.RunExit != 0) {
      EXPECT_EQ(run.ExitCode, row.RunExit) << run.Output << run.Errors;
    } else {
      EXPECT_TRUE(run.ExitCode == 1 || run.ExitCode == 2) << run.ExitCode << "\n" << run.Output << run.Errors;
    }
    EXPECT_EQ(Snapshot(s.Board), before) << "the run changed the board";
    // Its reason names the same file (a run-time stop names none).
    if (*row.File != '\0' && row.RunExit == 0) {
      EXPECT_EQ(run.Errors.rfind("aliasidx: " + s.Board + "/" + row.File + ": ", 0), 0u) << run.Errors;
    }
  }
}

// The refusal of USER.SL2's bytes on its own, for what no name test of a
// run meets and so only the run's walk before the create can refuse: each
// link of each record the tree reaches, and the header's bounds by one.
TEST(UserFileRefusalTest, EveryLinkTheTreeReaches) {
  Bytes sample;
  ASSERT_TRUE(BuildUserFile(SampleBoard(), {}, sample).Written);
  auto at = [](int32_t record, uint32_t field) {
    return static_cast<uint32_t>(UserDataOffset + (record - 1) * UserRecordSize) + field;
  };
  const std::string tree = "its tree is damaged (links form a cycle or lead outside the file): ";
  const std::string cycle = ", which lies on the path from Root to it: the links form a cycle";
  const std::string header = "its header is not a record file's (record size ";
  struct Row {
    const char* What;
    std::function<void(Bytes&)> Change;
    std::string Refusal;  // "" where the run walks the file
  };
  const std::vector<Row> rows = {
      {"the sample board", [](Bytes&) {}, ""},
      {"a cycle below the name tests' way", [&](Bytes& f) { PutInt32(f.data(), at(12, GreaterLinkAt), 6); },
       tree + "GreaterLink of record 12 names record 6" + cycle},
      {"a record that names itself", [&](Bytes& f) { PutInt32(f.data(), at(7, LessLinkAt), 7); },
       tree + "LessLink of record 7 names record 7" + cycle},
      {"a negative link far down", [&](Bytes& f) { PutInt32(f.data(), at(13, GreaterLinkAt), -1); },
       tree + "GreaterLink of record 13 names record -1, outside records 1..13"},
      {"a link to the partial record at the end",
       [&](Bytes& f) {
         f.resize(f.size() + UserRecordSize - 1);
         PutInt32(f.data(), at(13, GreaterLinkAt), 14);
       },
       tree + "GreaterLink of record 13 names record 14, outside records 1..13"},
      {"a link to the last whole record, reached twice",
       [&](Bytes& f) {
         f.resize(f.size() + UserRecordSize - 1);
         PutInt32(f.data(), at(7, LessLinkAt), 13);
       },
       ""},
      {"a free record in the tree",
       [&](Bytes& f) {
         PutInt32(f.data(), at(11, LessLinkAt), 0);
         PutInt32(f.data(), at(11, GreaterLinkAt), 0);
         PutInt32(f.data(), at(7, GreaterLinkAt), 11);
       },
       ""},
      {"keys out of order", [&](Bytes& f) { f[at(12, NameAt) + 1] = 'A'; }, ""},
      // Every record names the next by both links: 2^300 paths, each record
      // walked once all the same.
      {"shared branches all the way down",
       [&](Bytes& f) {
         f.resize(UserDataOffset + 300 * UserRecordSize, 0);
         PutInt32(f.data(), RootAt, 1);
         for (int32_t n = 1; n < 300; ++n) {
           PutInt32(f.data(), at(n, LessLinkAt), n + 1);
           PutInt32(f.data(), at(n, GreaterLinkAt), n + 1);
         }
       },
       ""},
      {"a file cut inside its header", [](Bytes& f) { f.resize(HeaderSize - 1); },
       "is shorter than its records say (cut short or damaged)"},
      {"a header alone", [](Bytes& f) { f.resize(HeaderSize); },
       "is not laid out as the board's user file: records begin at byte 268, beyond the end of the file"},
      {"records of 5 bytes", [](Bytes& f) { PutWord(f.data(), 2, PrefixEnd - 1); },
       header + "5, records from byte 268); restore it from a backup"},
      {"records of 6 bytes", [](Bytes& f) { PutWord(f.data(), 2, PrefixEnd); },
       "is not laid out as the board's user file: record size 6, expected 256"},
      {"records from byte 11", [](Bytes& f) { PutInt32(f.data(), 4, HeaderSize - 1); },
       header + "256, records from byte 11); restore it from a backup"},
  };
  for (const Row& row : rows) {
    Bytes file = sample;
    row.Change(file);
    EXPECT_EQ(UserFileRefusal(file, file.size()), row.Refusal) << row.What;
  }
  // Records from byte 12 are a layout the run takes: what refuses this one
  // (the tree header read as record 1's links) is its tree, not its header.
  Bytes fromTwelve = sample;
  PutInt32(fromTwelve.data(), 4, HeaderSize);
  EXPECT_EQ(UserFileRefusal(fromTwelve, fromTwelve.size()).rfind(tree, 0), 0u);
  // Beyond 2 GiB only the header is read.
  Bytes head(sample.begin(), sample.begin() + HeaderSize);
  EXPECT_EQ(UserFileRefusal(head, LargestRecordFile + 1),
            "is 2147483648 bytes, beyond what 32-bit record offsets reach: a run stops at its size (run-time error "
            "031)");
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

  // Found through REZER, a board with an empty data path has its files
  // looked for in the current directory, as the run looks for them.
  r = Check({"--board"}, {{"REZER", here}}, empty);
  EXPECT_EQ(r.ExitCode, 3) << r.Output << r.Errors;
  EXPECT_TRUE(HasLine(r.Output, "board: aliasidx could not run: " + empty +
                                    "/USER.SL2 does not exist; CONFIG.SL2's data path is empty, so the board's files "
                                    "are looked for in the current directory, not in REZER's: run aliasidx in the "
                                    "board's directory, or give CONFIG.SL2 a data path"))
      << r.Output;

  r = Check({"--board"}, {}, empty);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "aliasidx-check: no CONFIG.SL2 in the current directory " + empty + ", and REZER is not set\n");
  r = Check({"--board"}, {{"REZER", dir / "nowhere"}}, empty);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, "aliasidx-check: no CONFIG.SL2 in the current directory " + empty + ", nor in REZER's directory " +
                          dir / "nowhere" + ", which does not exist\n");
}

}  // namespace
