// The configuration loader alone on the simulated platform: what a loaded
// configuration sets, that CONFIG.SL2 stays open until it is closed, and
// AddBackslash.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "bbsconfig/config.h"
#include "multitask/multitask.h"
#include "platform/dos.h"
#include "recfile/recfile.h"
#include "tests/support/files.h"
#include "tests/support/sim/sim_files.h"
#include "tests/support/sim/sim_interrupts.h"
#include "tools/board_writer.h"

namespace {

using simfiles::Kind;

// ---- The loader alone ------------------------------------------------------

struct LoadCase {
  int16_t Nodes;
  uint8_t Timer;
  bool Multinode;
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << "nodes " << c.Nodes << ", timer " << int(c.Timer); }

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

// Found through ConfigDirectory, so the test's own working directory and
// environment play no part.
TEST_P(LoadTest, SetsMultinodeModeAndTimerMethodAndStaysOpenUntilClosed) {
  TempDir dir;
  ConfigFields config;
  config.NodeTotal = GetParam().Nodes;
  config.TimerMethod = GetParam().Timer;
  config.ConfigVersion = 200;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  siminterrupts::Reset();
  simfiles::Reset();
  DetectMultitasker();
  InitRecordFiles();
  FileMode = 2;
  InitConfig();
  EXPECT_EQ(FileMode, 0x42);
  PAssign(ConfigDirectory, dir.Path.c_str());
  ASSERT_TRUE(LoadConfig());
  EXPECT_TRUE(ConfigFileOpen);
  EXPECT_EQ(std::string(ConfigDirectory.Chars, ConfigDirectory.Length), dir.Path + "\\");
  EXPECT_EQ(MultinodeMode, GetParam().Multinode);
  EXPECT_EQ(TimerMethod, GetParam().Timer);
  EXPECT_EQ(simfiles::CountCalls(Kind::Close, "CONFIG.SL2"), 0u);
  CloseConfig();
  EXPECT_FALSE(ConfigFileOpen);
  EXPECT_EQ(simfiles::CountCalls(Kind::Close, "CONFIG.SL2"), 1u);
  CloseConfig();
  EXPECT_EQ(simfiles::CountCalls(Kind::Close, "CONFIG.SL2"), 1u);
  EXPECT_EQ(ConfigVersion(), 200);
  EXPECT_EQ(NodeTotal(), GetParam().Nodes);
}

INSTANTIATE_TEST_SUITE_P(Config, LoadTest,
                         ::testing::Values(LoadCase{1, 1, false}, LoadCase{0, 0, false}, LoadCase{-2, 2, false},
                                           LoadCase{2, 3, true}, LoadCase{250, 255, true}));

TEST(AddBackslash, OnlyADirectoryNameWithoutAClosingSeparatorGetsOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"C:", "C:"}, {"C:\\BBS\\", "C:\\BBS\\"}, {"C:\\BBS", "C:\\BBS\\"}, {"\\", "\\"}, {"BBS/", "BBS/\\"}};
  for (const auto& [given, want] : cases) {
    PString s;
    PAssign(s, given);
    AddBackslash(s);
    EXPECT_EQ(std::string(s.Chars, s.Length), want) << given;
  }
}

}  // namespace
