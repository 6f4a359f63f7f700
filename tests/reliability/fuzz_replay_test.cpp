// Every input the fuzz targets found a fault with, and their seed corpus,
// run again through the same in-process harness (fuzz/harness.h), so the
// ordinary suite, and its sanitizer build, guards them: no crash, no hang,
// every rule of the run's roads kept. And the harness's board in memory
// held against the program itself on real files, so that the fuzz
// targets' speed is not bought by testing something else.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

FuzzOutcome Replay(FuzzInput which, const std::string& path) {
  Bytes input = ReadFileBytes(path);
  return RunFuzzInput(which, input.data(), input.size());
}

const FuzzInput kInputs[] = {FuzzInput::Config, FuzzInput::User, FuzzInput::Alias, FuzzInput::Build,
                             FuzzInput::Nodes};
// The targets whose run is the whole program.
const FuzzInput kWholeRuns[] = {FuzzInput::Config, FuzzInput::User, FuzzInput::Build};

// Every seed and regression input of a target, as "seeds/user/sample"
// under fuzz/.
std::vector<std::string> CorpusOf(FuzzInput which) {
  std::vector<std::string> inputs;
  for (const char* kind : {"seeds", "regressions"}) {
    std::string dir = std::string(kind) + "/" + FuzzInputName(which);
    for (const std::string& name : FilesIn(std::string(FUZZ_DIR) + "/" + dir)) inputs.push_back(dir + "/" + name);
  }
  return inputs;
}

TEST(FuzzReplay, SeedsAndRegressionsKeepEveryRule) {
  int replayed = 0;
  for (FuzzInput which : kInputs) {
    for (const std::string& input : CorpusOf(which)) {
      FuzzOutcome o = Replay(which, std::string(FUZZ_DIR) + "/" + input);
      EXPECT_EQ(o.Violation, "") << input << "\n" << o.Output;
      ++replayed;
    }
  }
  // The corpus is part of the source tree; an empty replay guards nothing.
  EXPECT_GT(replayed, 0);
}

// The seeds are whole, sound boards: the run goes all the way.
TEST(FuzzReplay, SeedBoardsRunToTheirSummary) {
  for (FuzzInput which : kWholeRuns) {
    std::string dir = std::string(FUZZ_DIR) + "/seeds/" + FuzzInputName(which);
    for (const std::string& name : FilesIn(dir)) {
      if (name == "version-299") continue;
      FuzzOutcome o = Replay(which, dir + "/" + name);
      EXPECT_EQ(o.ExitCode, 0) << name;
      EXPECT_NE(o.Output.find(" users processed\r\n"), std::string::npos) << name << "\n" << o.Output;
    }
  }
}

// The node's seeds reach the run: on a single-node board its writes go
// through after the batch reads, and what it changed in a record of the
// second batch before that read is what the run reads; on a multinode
// board its inserts give up before the run's header locks, and only its
// record edits go through, under the record's lock, once the run has
// given that lock back (its purge of the record held it when the node
// first tried); a record of USER.SL2 it holds locked past the run's
// waits stops the run, and the next run builds the index.
TEST(FuzzReplay, NodeSeedsChangeTheBoardDuringTheRun) {
  struct Case {
    const char* Seed;
    bool Changes;
    int ExitCode;
    const char* Line;  // in the output
  };
  const Case kCases[] = {
      // The node entered Nightowl for its new user before the run reached Elio Brandt.
      {"adds", true, 0, "Name: Elio Brandt               Alias: Nightowl                  * NOT ADDED *\r\n"},
      // Record 256, read in the second batch, got its alias from the node.
      {"edits", true, 0, "Name: Kasimir Lutz              Alias: Nodealias                 \r\n"},
      {"no-purge", true, 0, "Use -P to purge duplicate aliases from the user file\r\n"},
      {"multinode", true, 0, "Name: Kasimir Lutz              Alias: Nodealias                 \r\n"},
      // Record 26's alias set while the run's purge held the record: tried again after it.
      {"waits-for-the-record", true, 0, "Name: Cyrus Vane                Alias: Marta Quill               * NOT ADDED *\r\n"},
      {"none", false, 0, "Name: Kasimir Lutz              Alias: hilde marsh               \r\n"},
      {"lock", false, 2, "READ Error 33 on file USER.SL2"}};
  for (const Case& c : kCases) {
    FuzzOutcome o = Replay(FuzzInput::Nodes, std::string(FUZZ_DIR) + "/seeds/nodes/" + c.Seed);
    EXPECT_EQ(o.Violation, "") << c.Seed;
    EXPECT_EQ(o.NodeChanges > 0, c.Changes) << c.Seed;
    EXPECT_EQ(o.ExitCode, c.ExitCode) << c.Seed << "\n"
                                      << o.Output.substr(o.Output.size() > 400 ? o.Output.size() - 400 : 0);
    EXPECT_EQ(o.Output.find(" users processed\r\n") != std::string::npos, c.ExitCode == 0) << c.Seed;
    EXPECT_NE(o.Output.find(c.Line), std::string::npos) << c.Seed << "\n" << o.Output;
  }
}

// A DataPath with a zero byte in it once cut "ALIAS.SL2" off the name the
// run creates anew, so the create truncated the file the rest named, with
// "USER.SL2" and a zero the user file itself.
TEST(FuzzReplay, ZeroByteInDataPathTruncatesNothing) {
  FuzzOutcome o = Replay(FuzzInput::Config, std::string(FUZZ_DIR) + "/regressions/config/datapath-user-sl2-zero");
  EXPECT_EQ(o.Violation, "");
  EXPECT_NE(o.Output.find("Could not open user file\r\n"), std::string::npos) << o.Output;
  EXPECT_EQ(o.ExitCode, 1);
}

// The program built, on the same board laid out in a temporary directory,
// prints the same, ends the same and leaves the same record files as the
// harness's run in memory.
TEST(FuzzReplay, MemoryRunsAsTheProgramOnRealFiles) {
  int compared = 0;
  for (FuzzInput which : kWholeRuns) {
    for (const std::string& path : CorpusOf(which)) {
      SCOPED_TRACE(path);
      Bytes input = ReadFileBytes(std::string(FUZZ_DIR) + "/" + path);
      FuzzOutcome memory = RunFuzzInput(which, input.data(), input.size());
      FuzzBoard board = FuzzBoardFor(which, input.data(), input.size());
      TempDir board_dir;
      MakeDirectory(board_dir / "SUB");
      for (const FuzzFile& f : board.Files) WriteFileBytes(board_dir / f.first, f.second);
      ProcessOptions options;
      options.ClearEnv = true;
      options.AsBuilt = true;
      options.WorkingDirectory = board_dir.Path;
      options.SetEnv["DOSDRIVE_C"] = board_dir.Path;
      ProcessResult real = RunProcess(ALIASIDX_BIN, board.Arguments, options);
      EXPECT_EQ(memory.Output, real.Output);
      EXPECT_EQ(memory.ExitCode, real.ExitCode);
      EXPECT_FALSE(memory.Files.empty());
      for (const FuzzFile& f : memory.Files) {
        EXPECT_TRUE(FileExists(board_dir / f.first)) << f.first;
        EXPECT_TRUE(ReadFileBytes(board_dir / f.first) == f.second) << f.first;
      }
      for (const char* file : {"USER.SL2", "ALIAS.SL2", "SUB/USER.SL2", "SUB/ALIAS.SL2"}) {
        bool inMemory = false;
        for (const FuzzFile& f : memory.Files) inMemory = inMemory || f.first == file;
        EXPECT_EQ(inMemory, FileExists(board_dir / file)) << file;
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
