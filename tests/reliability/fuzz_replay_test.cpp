// Every input the fuzz targets found a fault with, and their seed corpus,
// run again through the same in-process harness (fuzz/harness.h), so the
// ordinary suite, and its sanitizer build, guards them: no crash, no hang,
// every rule of the run's roads kept.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tests/support/files.h"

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

const FuzzInput kInputs[] = {FuzzInput::Config, FuzzInput::User, FuzzInput::Alias};

TEST(FuzzReplay, SeedsAndRegressionsKeepEveryRule) {
  int replayed = 0;
  for (FuzzInput which : kInputs) {
    for (const char* kind : {"seeds", "regressions"}) {
      std::string dir = std::string(FUZZ_DIR) + "/" + kind + "/" + FuzzInputName(which);
      for (const std::string& name : FilesIn(dir)) {
        FuzzOutcome o = Replay(which, dir + "/" + name);
        EXPECT_EQ(o.Violation, "") << kind << "/" << FuzzInputName(which) << "/" << name << "\n" << o.Output;
        ++replayed;
      }
    }
  }
  // The corpus is part of the source tree; an empty replay guards nothing.
  EXPECT_GT(replayed, 0);
}

// The seeds are whole, sound boards: the run goes all the way.
TEST(FuzzReplay, SeedBoardsRunToTheirSummary) {
  for (FuzzInput which : {FuzzInput::Config, FuzzInput::User}) {
    std::string dir = std::string(FUZZ_DIR) + "/seeds/" + FuzzInputName(which);
    for (const std::string& name : FilesIn(dir)) {
      if (name == "version-299") continue;
      FuzzOutcome o = Replay(which, dir + "/" + name);
      EXPECT_EQ(o.ExitCode, 0) << name;
      EXPECT_NE(o.Output.find(" users processed\r\n"), std::string::npos) << name << "\n" << o.Output;
    }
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

}  // namespace
