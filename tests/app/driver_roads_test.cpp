// The driver's roads out on the simulated platform, for what the host never
// answers: a DOS too old for a multinode board, a read of CONFIG.SL2 that
// fails. The whole program runs in a forked child with two exit-time
// procedures registered before it; they show that every road runs them,
// most recent first (the user files' own closing before them), and what
// happened to CONFIG.SL2 and USER.SL2 on the way. Then the loader alone:
// what a loaded configuration sets, and AddBackslash.
#include <gtest/gtest.h>

#include <ostream>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/user_files.h"
#include "bbsconfig/config.h"
#include "multitask/multitask.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/runtime.h"
#include "recfile/recfile.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/sim/sim_files.h"
#include "tests/support/sim/sim_interrupts.h"
#include "tests/support/sim_run.h"
#include "tools/board_writer.h"

namespace {

using simfiles::Kind;


const Lines& kBanner = BannerLines();
const Lines kExplained = PreambleLines(false);
const Lines kRun = Join(kExplained, {"Name: Board User                Alias: Alias                     ", "",
                                     "1 users processed", "1 aliases found"});

// Registered before the program starts, so they run after everything the
// program registers, the later one first.
void RegisteredFirst() { ConsoleLine("exit procedure registered first"); }

void RegisteredSecond() {
  PString line;
  PAssign(line, "exit procedure registered second: CONFIG.SL2 opened ");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Open, "CONFIG.SL2")));
  PAppend(line, " closed ");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Close, "CONFIG.SL2")));
  PAppend(line, ", USER.SL2 ");
  PAppend(line, UserFile.IsOpen ? "open" : "closed");
  PAppend(line, " after ");
  PAppendNumber(line, static_cast<int64_t>(simfiles::CountCalls(Kind::Close, "USER.SL2")));
  PAppend(line, " closes");
  ConsoleWrite(line);
  ConsoleEndLine();
}

// RegisteredSecond's line as a road must leave it: the opens and closes of
// CONFIG.SL2 made so far, and the closes of USER.SL2 with the file closed.
std::string Trace(int configOpens, int configCloses, int userCloses) {
  return "exit procedure registered second: CONFIG.SL2 opened " + std::to_string(configOpens) + " closed " +
         std::to_string(configCloses) + ", USER.SL2 closed after " + std::to_string(userCloses) + " closes";
}

struct Road {
  const char* Label;
  size_t ConfigSize;  // 0: no CONFIG.SL2
  int16_t Version;
  int16_t Nodes;
  uint8_t DosMajor, DosMinor;
  void (*Script)();  // simulated answers, or nullptr
  int ExitCode;
  Lines Output;      // before the exit procedures' lines
  std::string FileTrace;
  const char* StopLine;  // a run-time stop's line as a pattern, or nullptr
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const Road& c, std::ostream* os) { *os << c.Label; }

const Road kRoads[] = {
    {"ConfigNotFound", 0, 300, 1, 6, 22, nullptr, 1, Join(kBanner, {"Could not open CONFIG.SL2"}), Trace(0, 0, 0),
     nullptr},
    {"WrongSizeNeverOpened", 6857, 300, 1, 6, 22, nullptr, 1,
     Join(kBanner, {"Version mismatch -- Please run CONFIG program"}), Trace(0, 0, 0), nullptr},
    {"Version199ClosedAgain", 6858, 199, 1, 6, 22, nullptr, 1,
     Join(kBanner, {"Version mismatch -- Please run CONFIG program"}), Trace(1, 1, 0), nullptr},
    {"Version299", 6858, 299, 1, 6, 22, nullptr, 1,
     Join(kBanner, {"This program is only for use with Searchlight 3.5A+."}), Trace(1, 1, 0), nullptr},
    {"ReadDenied", 6858, 300, 1, 6, 22, [] { simfiles::AnswerReads("CONFIG.SL2", DosAccessDenied); }, 5, kBanner,
     Trace(1, 0, 0), "Runtime error 005 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n"},
    {"ReadShort", 6858, 300, 1, 6, 22, [] { simfiles::ShortReads("CONFIG.SL2", 0); }, 100, kBanner,
     Trace(1, 0, 0), "Runtime error 100 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n"},
    // The first lock is the header read of USER.SL2's check, before any
    // create: the user files' exit-time procedure closes it.
    {"Dos320MultinodeBoard", 6858, 300, 2, 3, 20, nullptr, 2,
     Join(kExplained, {"DOS 3.3 or higher is required for running multinode systems."}), Trace(1, 1, 1), nullptr},
    // Ended by a lower layer while USER.SL2 is open: the user files' own
    // exit-time procedure, registered later than the test's, closed it.
    {"UserFileReadFails", 6858, 300, 1, 6, 22, [] { simfiles::AnswerReads("USER.SL2", DosGeneralFailure); }, 2,
     Join(kExplained, {"READ Error 31 on file USER.SL2"}), Trace(1, 1, 1), nullptr},
    // USER.SL2 is opened twice: checked and closed before the create, then
    // for the walk.
    {"Dos320SingleNodeBoard", 6858, 300, 1, 3, 20, nullptr, 0, kRun, Trace(1, 1, 2), nullptr},
    {"Dos330MultinodeBoard", 6858, 300, 2, 3, 30, nullptr, 0, kRun, Trace(1, 1, 2), nullptr},
};

class RoadTest : public ::testing::TestWithParam<Road> {};

TEST_P(RoadTest, EndsWithItsCodeAfterTheExitProcedures) {
  const Road& road = GetParam();
  Board b;
  if (road.ConfigSize > 0) b.Config(road.Nodes, 9, road.Version, road.ConfigSize);
  b.Users({{"Board User", "Alias"}});
  ChildResult r = RunOnSimulatedPlatform(b, false, [&] {
    siminterrupts::SetDosVersion(road.DosMajor, road.DosMinor);
    if (road.Script != nullptr) road.Script();
    RegisterExitProc(RegisteredFirst);
    RegisterExitProc(RegisteredSecond);
  });
  EXPECT_EQ(r.ExitCode, road.ExitCode);
  std::string want = CrLf(Join(road.Output, {road.FileTrace, "exit procedure registered first"}));
  if (road.StopLine == nullptr) {
    EXPECT_EQ(r.Output, want);
  } else {
    ASSERT_GE(r.Output.size(), want.size());
    EXPECT_EQ(r.Output.substr(0, want.size()), want);
    EXPECT_TRUE(std::regex_match(r.Output.substr(want.size()), std::regex(road.StopLine)))
        << r.Output.substr(want.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, RoadTest, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
