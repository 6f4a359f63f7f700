// A lock of the board's files refused after the create succeeded (another
// node took it in between): races a second process cannot be timed into,
// so the DOS lock answers are scripted. The run gives USER.SL2's lock
// back, prints nothing of its own, and both files are closed at program
// end; the old index comes back, committed, however long the put-back
// waits for a node that holds ALIAS.SL2, on every timer setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/user_files.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "tests/app/alias_model.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/sim/sim_files.h"
#include "tests/support/sim/sim_interrupts.h"
#include "tests/support/sim_run.h"
#include "tools/board_writer.h"

namespace {

using simfiles::Kind;

// Registered before the program's own, so it runs after the files are
// closed at program end. Its line counts the lock and unlock calls each
// file met on the simulated DOS, refused ones included, and says whether
// either file is still open.
void ReportFiles() {
  PString line;
  PAssign(line, "USER.SL2 locks ");
  PAppendNumber(line, int64_t(simfiles::CountCalls(Kind::Lock, "USER.SL2")));
  PAppend(line, " unlocks ");
  PAppendNumber(line, int64_t(simfiles::CountCalls(Kind::Unlock, "USER.SL2")));
  PAppend(line, ", ALIAS.SL2 locks ");
  PAppendNumber(line, int64_t(simfiles::CountCalls(Kind::Lock, "ALIAS.SL2")));
  PAppend(line, UserFile.IsOpen || AliasFile.IsOpen ? ", a file open" : ", both closed");
  ConsoleWrite(line);
  ConsoleEndLine();
}

TEST(AliasLockRace, RefusedAliasLockGivesUserLockBack) {
  TempDir dir;
  ConfigFields config;
  config.NodeTotal = 2;
  config.TimerMethod = 9;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", SampleBoard()).Written);
  Bytes user = ReadFileBytes(dir / "USER.SL2");

  std::string out = dir / "stdout";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a hang ends the child, not the whole test's time
    if (chdir(dir.Path.c_str()) != 0) _exit(120);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(121);
    close(fd);
    siminterrupts::Reset();
    simfiles::Reset();
    // The create's lock passes (the run keeps the file it created open,
    // so there is no second open); from then on another node holds
    // ALIAS.SL2.
    simfiles::AnswerLocks("ALIAS.SL2", 0, 1);
    simfiles::AnswerLocks("ALIAS.SL2", 33);
    RegisterExitProc(ReportFiles);
    const char* argv[] = {"aliasidx", nullptr};
    RunProgram(1, argv);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  Bytes bytes = ReadFileBytes(out);
  std::vector<std::string> lines = PreambleLines(false);
  lines.push_back("LOCK Error 33 on file ALIAS.SL2");
  lines.push_back("USER.SL2 locks 3 unlocks 3, ALIAS.SL2 locks 47, both closed");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), CrLf(lines));
  EXPECT_EQ(ReadFileBytes(dir / "USER.SL2"), user);
  EXPECT_EQ(ReadFileBytes(dir / "ALIAS.SL2"), FreshAliasFile());
}

// Handed back by the child at its very end, after the files are closed:
// the last change the run made to ALIAS.SL2 (a commit, when nothing of it
// is left to a power loss) and the readings of the three clocks.
void HandBack() {
  const char* last = "none";
  for (const simfiles::Change& c : simfiles::Journal()) {
    if (c.Name.ends_with("ALIAS.SL2")) last = c.What == simfiles::Change::Commit ? "commit" : "change";
  }
  std::string text = std::string(last) + " " + std::to_string(siminterrupts::TickServiceReadings()) + " " +
                     std::to_string(siminterrupts::DosTimeReadings()) + " " +
                     std::to_string(siminterrupts::TickCounterReadings());
  WriteFileBytes("handed-back", Bytes(text.begin(), text.end()));
}

struct HandedBack {
  std::string LastAliasChange;
  double WaitedTicks = 0;  // the time the run spent waiting, in ticks of the PC clock
};

// The simulated clocks step once a reading, so their readings are the time
// waited on each: a tick of the tick service or the counter, a hundredth
// of the DOS time (a tick is 65,536 / 1,193,180 s).
HandedBack ReadHandedBack(const Board& b) {
  Bytes bytes = ReadFileBytes(b.dir / "handed-back");
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  HandedBack h;
  double service = 0, hundredths = 0, counter = 0;
  in >> h.LastAliasChange >> service >> hundredths >> counter;
  h.WaitedTicks = service + counter + hundredths * 1193180.0 / 6553600.0;
  return h;
}

// A stop before the walk puts the old index back under ALIAS.SL2's lock,
// which a node may hold at that moment: on a board whose clock waits not
// at all the usual 46 attempts pass at once, and giving up there would
// leave the index the run had just emptied. The put-back waits the node
// out (here 60 refusals) and the board keeps every alias it had, committed.
struct HeldAtPutBack {
  const char* Label;
  void (*Arrange)();
  const char* Line;  // the run's last line before its end
};
void PrintTo(const HeldAtPutBack& c, std::ostream* os) { *os << c.Label; }

const HeldAtPutBack kHeldAtPutBack[] = {
    // USER.SL2 passes its check, then another node holds it.
    {"UserFileHeldAfterTheCreate",
     [] {
       simfiles::AnswerLocks("USER.SL2", 0, 1);
       simfiles::AnswerLocks("USER.SL2", 33);
       simfiles::AnswerLocks("ALIAS.SL2", 0, 1);
       simfiles::AnswerLocks("ALIAS.SL2", 33, 60);
     },
     "Could not open user file"},
    // Both files open, USER.SL2 locked; ALIAS.SL2's lock stays refused
    // for the run's attempts, then 60 more, then is free.
    {"AliasFileHeldAfterTheCreate",
     [] {
       simfiles::AnswerLocks("ALIAS.SL2", 0, 1);
       simfiles::AnswerLocks("ALIAS.SL2", 33, 46 + 60);
     },
     "LOCK Error 33 on file ALIAS.SL2"},
    // USER.SL2 opens again (its header read under its lock), then another
    // node holds it through the run's attempts.
    {"UserFileLockedAfterTheReopen",
     [] {
       simfiles::AnswerLocks("USER.SL2", 0, 2);
       simfiles::AnswerLocks("USER.SL2", 33);
     },
     "LOCK Error 33 on file USER.SL2"},
};

class PutBackTest : public ::testing::TestWithParam<HeldAtPutBack> {};

TEST_P(PutBackTest, WaitsOutANodeHoldingTheIndex) {
  Board b;
  Bytes user = b.Write(SampleBoard(), 2, 9);
  const Bytes old = ModelRun(user, false).Alias;
  WriteFileBytes(b.Alias(), old);
  ChildResult r = RunOnSimulatedPlatform(
      b, true,
      [] {
        simfiles::KeepJournal();
        GetParam().Arrange();
      },
      HandBack);
  EXPECT_EQ(r.ExitCode, 1);
  std::vector<std::string> lines = PreambleLines(true);
  if (std::string(GetParam().Line) == "Could not open user file") lines.push_back("LOCK Error 33 on file USER.SL2");
  lines.push_back(GetParam().Line);
  EXPECT_EQ(r.Output, CrLf(lines));
  EXPECT_EQ(ReadFileBytes(b.Alias()), old);
  EXPECT_EQ(ReadHandedBack(b).LastAliasChange, "commit");
  EXPECT_EQ(ReadFileBytes(b.User()), user);
}

INSTANTIATE_TEST_SUITE_P(Held, PutBackTest, ::testing::ValuesIn(kHeldAtPutBack),
                         [](const auto& info) { return std::string(info.param.Label); });

// How long the put-back waits for a node that holds ALIAS.SL2 from the
// create on: the run's own 46 attempts, 9 ticks apart, then the put-back's
// 46 and, one a tick, 414 more, about 68 seconds in all; where CONFIG.SL2's
// timer setting waits not at all (3 and above) the usual attempts pass at
// once, and the last 414 still take their ticks on a clock that waits. A
// node that lets go at the put-back's last attempt is waited out; one that
// holds on is given up on, about that long after.
struct PatienceCase {
  uint8_t Timer;
  bool LetsGo;  // at the put-back's last attempt, else never
};
void PrintTo(const PatienceCase& c, std::ostream* os) {
  *os << "timer " << int(c.Timer) << (c.LetsGo ? ", lets go" : ", holds on");
}

class PutBackPatienceTest : public ::testing::TestWithParam<PatienceCase> {};

TEST_P(PutBackPatienceTest, WaitsAboutAsLongAgainOnAClockThatWaits) {
  const PatienceCase& c = GetParam();
  constexpr int kRunAttempts = 46, kPutBackAttempts = 46 + 414;
  const bool clockWaits = c.Timer <= 2;
  // The waits' own length in ticks: 9 after each refusal of the usual
  // attempts, where the timer setting waits, and 1 after each later one.
  const double least = (clockWaits ? 2 * 46 * 9 : 0) + 414;
  Board b;
  Bytes user = b.Write(SampleBoard(), 2, c.Timer);
  const Bytes old = ModelRun(user, false).Alias;
  WriteFileBytes(b.Alias(), old);
  ChildResult r = RunOnSimulatedPlatform(
      b, false,
      [&c] {
        simfiles::KeepJournal();
        simfiles::AnswerLocks("ALIAS.SL2", 0, 1);  // the create's
        simfiles::AnswerLocks("ALIAS.SL2", 33, kRunAttempts + kPutBackAttempts - (c.LetsGo ? 1 : 0));
      },
      HandBack);
  EXPECT_EQ(r.ExitCode, 1);
  std::vector<std::string> lines = PreambleLines(false);
  lines.push_back("LOCK Error 33 on file ALIAS.SL2");
  if (!c.LetsGo) lines.push_back("LOCK Error 33 on file ALIAS.SL2");
  EXPECT_EQ(r.Output, CrLf(lines));
  HandedBack h = ReadHandedBack(b);
  if (c.LetsGo) {
    EXPECT_EQ(ReadFileBytes(b.Alias()), old);
    EXPECT_EQ(h.LastAliasChange, "commit");
  } else {
    EXPECT_EQ(ReadFileBytes(b.Alias()), FreshAliasFile());
  }
  EXPECT_GE(h.WaitedTicks, least);
  EXPECT_LE(h.WaitedTicks, 2 * least);
  EXPECT_EQ(ReadFileBytes(b.User()), user);
}

INSTANTIATE_TEST_SUITE_P(Timers, PutBackPatienceTest,
                         ::testing::Values(PatienceCase{0, true}, PatienceCase{1, true}, PatienceCase{2, true},
                                           PatienceCase{3, true}, PatienceCase{9, true}, PatienceCase{0, false},
                                           PatienceCase{1, false}, PatienceCase{2, false}, PatienceCase{3, false},
                                           PatienceCase{9, false}),
                         [](const auto& info) {
                           return "Timer" + std::to_string(info.param.Timer) +
                                  (info.param.LetsGo ? "NodeLetsGo" : "NodeHoldsOn");
                         });

}  // namespace
