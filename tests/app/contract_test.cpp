// The operator's contract, through the real program: the exit code of every
// road a batch file or cron job can meet, the command line, help and
// version that touch no file, a record held by another program waited out, and a break that ends
// the run even while its output is stalled.
#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "tests/app/alias_model.h"
#include "tests/support/board.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/signal_cases.h"
#include "tools/board_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRunGuardOffset = 1L << 32;

// ---- Every road with its last line and exit code --------------------------

struct RoadCase {
  const char* Label;
  // Sets the board up; may hold a lock through a second process.
  std::function<void(Board&, std::optional<HeldLock>&)> Setup;
  std::string LastLine;
  int ExitCode;
  long FileSizeLimit = -1;
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.Label; }

void SampleOn(Board& b, int16_t nodes = 1) {
  b.Config(nodes, 9);
  b.Users(SampleBoard());
}

void Hold(std::optional<HeldLock>& held, const std::string& path, long offset = 0, long length = 12) {
  held = HoldLock(path, offset, length);
  ASSERT_TRUE(held.has_value());
}

// A chain Ann < Bob < Cal through GreaterLink; Ann's alias Zed walks to
// the end, where record 3's patched link leads.
void ChainWithLink(Board& b, int32_t link) {
  b.Config(1, 9);
  Bytes user = b.Users({{"Ann", "Zed"}, {"Bob", ""}, {"Cal", ""}});
  PutInt32(user.data(), uint32_t(268 + 2 * 256 + 5), link);
  WriteFileBytes(b.User(), user);
}

const RoadCase kRoads[] = {
    {"Built", [](Board& b, std::optional<HeldLock>&) { SampleOn(b); }, "4 duplicate aliases!", 0},
    {"NoConfig", [](Board&, std::optional<HeldLock>&) {}, "Could not open CONFIG.SL2", 1},
    {"ConfigOfWrongSize", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9, 300, 6857); },
     "Version mismatch -- Please run CONFIG program", 1},
    {"ConfigVersion199", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9, 199); },
     "Version mismatch -- Please run CONFIG program", 1},
    {"ConfigVersion250", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9, 250); },
     "This program is only for use with Searchlight 3.5A+.", 1},
    {"NoUserFile", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9); }, "Could not open user file", 1},
    {"AliasFileIsADirectory",
     [](Board& b, std::optional<HeldLock>&) {
       SampleOn(b);
       MakeDirectory(b.Alias());
     },
     "Could not create ALIAS.SL2", 1},
    {"AnotherCopyRunning",
     [](Board& b, std::optional<HeldLock>& held) {
       SampleOn(b);
       Hold(held, b.User(), kRunGuardOffset, 1);
     },
     "Could not create ALIAS.SL2", 1},
    {"UserHeaderLocked",
     [](Board& b, std::optional<HeldLock>& held) {
       SampleOn(b, 2);
       Hold(held, b.User());
     },
     "Could not open user file", 1},
    {"AliasHeaderLocked",
     [](Board& b, std::optional<HeldLock>& held) {
       SampleOn(b, 2);
       WriteFileBytes(b.Alias(), FreshAliasFile());
       Hold(held, b.Alias());
     },
     "Could not create ALIAS.SL2", 1},
    {"UserLayoutRefused",
     [](Board& b, std::optional<HeldLock>&) {
       b.Config(1, 9);
       UserFileOptions o;
       o.RecordSize = 128;
       b.Users(SampleBoard(), o);
     },
     "Invalid file USER.SL2: record size 128, expected 256", 2},
    {"LinkPastTheEnd", [](Board& b, std::optional<HeldLock>&) { ChainWithLink(b, 9999); },
     "READ Error 100 on file USER.SL2", 2},
    {"LinksFormACycle", [](Board& b, std::optional<HeldLock>&) { ChainWithLink(b, 1); },
     "TREE Error on file USER.SL2: links form a cycle or leave the file", 2},
    {"FileSizeLimit",
     [](Board& b, std::optional<HeldLock>&) {
       b.Config(1, 9);
       b.Users(GenerateBoard(300, 21));
     },
     "WRITE Error 101 on file ALIAS.SL2", 2, 16384},
};

class ExitCodeTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(ExitCodeTest, EveryRoadEndsWithItsCode) {
  const RoadCase& c = GetParam();
  Board b;
  std::optional<HeldLock> held;
  c.Setup(b, held);
  if (HasFatalFailure()) return;
  ProcessOptions o = b.Here();
  o.FileSizeLimit = c.FileSizeLimit;
  ProcessResult r = RunProcess(ALIASIDX_BIN, {"-P"}, o);
  if (held) ReleaseLock(*held);
  EXPECT_EQ(LastLine(r.Output), c.LastLine) << r.Output;
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  EXPECT_EQ(r.Errors, "");
}

INSTANTIATE_TEST_SUITE_P(Roads, ExitCodeTest, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- Help and version ------------------------------------------------------

struct AskCase {
  std::vector<std::string> Args;
  bool Version;
};
void PrintTo(const AskCase& c, std::ostream* os) {
  for (const std::string& a : c.Args) *os << "[" << a << "]";
}

class HelpTest : public ::testing::TestWithParam<AskCase> {};

// In a board directory with an index: exit 0, the text on standard output,
// and no file opened for change, created or cut.
TEST_P(HelpTest, TouchesNoFile) {
  Board b;
  SampleOn(b);
  Bytes user = ReadFileBytes(b.User());
  Bytes old = ModelRun(user, false).Alias;
  WriteFileBytes(b.Alias(), old);
  ProcessResult r = RunProcess(ALIASIDX_BIN, GetParam().Args, b.Here());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Errors, "");
  if (GetParam().Version) {
    EXPECT_EQ(r.Output, "aliasidx 1.0.0\r\n");
  } else {
    EXPECT_EQ(r.Output.rfind("Usage: aliasidx [-P]\r\n", 0), 0u) << r.Output;
    for (const char* needed : {"-P", "REZER", "DOSDRIVE_X", "CONFIG.SL2", "Exit codes"})
      EXPECT_NE(r.Output.find(needed), std::string::npos) << needed;
  }
  EXPECT_EQ(ReadFileBytes(b.User()), user);
  EXPECT_EQ(ReadFileBytes(b.Alias()), old);
}

INSTANTIATE_TEST_SUITE_P(Ask, HelpTest,
                         ::testing::Values(AskCase{{"--help"}, false}, AskCase{{"-?"}, false},
                                           AskCase{{"/?"}, false}, AskCase{{"-P", "--help"}, false},
                                           AskCase{{"--version"}, true}, AskCase{{"-P", "--version"}, true}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Anything else keeps its meaning: -h is an ignored argument, so the run goes on.
TEST(HelpTest, OtherArgumentsStillRun) {
  Board b;
  SampleOn(b);
  ProcessResult r = RunProcess(ALIASIDX_BIN, {"-h"}, b.Here());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(LastLine(r.Output), "4 duplicate aliases!");
}

// ---- The command line ------------------------------------------------------

struct ArgsCase {
  std::vector<std::string> Args;
  bool Purge;
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { for (const std::string& a : c.Args) *os << "[" << a << "]"; }

class CommandLineTest : public ::testing::TestWithParam<ArgsCase> {};

// One leading "-" or "/" is dropped, then a p or P sets purging; every
// other argument is ignored without a message, as batch files expect.
TEST_P(CommandLineTest, OnlyAPAfterOneDashOrSlashCounts) {
  TempDir dir;
  ConfigFields config;
  config.TimerMethod = 9;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", {}).Written);
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.UnsetEnv = {"REZER"};
  ProcessResult r = RunProcess(ALIASIDX_BIN, GetParam().Args, options);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(GetParam().Purge), {"", "0 users processed", "0 aliases found"})));
  EXPECT_EQ(r.Errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Driver, CommandLineTest,
    ::testing::Values(ArgsCase{{}, false}, ArgsCase{{"-p"}, true}, ArgsCase{{"-P"}, true}, ArgsCase{{"/P"}, true},
                      ArgsCase{{"/p"}, true}, ArgsCase{{"p"}, true}, ArgsCase{{"P"}, true},
                      ArgsCase{{"-Purge"}, true}, ArgsCase{{"-px"}, true}, ArgsCase{{"--p"}, false},
                      ArgsCase{{"/-p"}, false}, ArgsCase{{"-/p"}, false}, ArgsCase{{"-x"}, false},
                      ArgsCase{{"x"}, false}, ArgsCase{{"-"}, false}, ArgsCase{{"/"}, false},
                      ArgsCase{{""}, false}, ArgsCase{{" -p"}, false}, ArgsCase{{"-x", "-p"}, true},
                      ArgsCase{{"--p", "", "/", "P"}, true}, ArgsCase{{"-p", "-x"}, true},
                      ArgsCase{{"-x", "y", "/z", "--P"}, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- A record held by another program --------------------------------------

// Another program holds one user record locked for about two seconds (the
// board locks a record while a caller edits it): a write lock on the first
// record of the second batch, or a read lock on a rejected user's record
// while the run purges it. The run waits it out and ends exactly as
// without the lock: the same output and the same files.
struct RecordLockCase {
  const char* Label;
  int32_t Record;  // locked record, 1-based
  bool Shared;     // a read lock, which refuses only writes
};
void PrintTo(const RecordLockCase& c, std::ostream* os) { *os << c.Label; }

class RecordLockTest : public ::testing::TestWithParam<RecordLockCase> {};

TEST_P(RecordLockTest, IsWaitedOut) {
  const RecordLockCase& c = GetParam();
  Board b;
  b.Config(2, 1);  // the DOS clock: real half-second waits
  std::vector<BoardUser> users = GenerateBoard(300, 41);
  users[c.Record - 1].Alias = users[0].Alias;  // rejected, so purged with -P
  Bytes user = b.Users(users);
  ExpectedRun want = ModelRun(user, true);
  std::vector<std::string> args = {b.User(), std::to_string(268 + (c.Record - 1) * 256), "256"};
  if (c.Shared) args.push_back("shared");
  RunningProcess holder = StartProcess(LOCK_HOLDER_BIN, args);
  ASSERT_TRUE(WaitForLine(holder, "locked"));
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    FinishProcess(holder, SIGTERM);
  });
  Clock::time_point start = Clock::now();
  ProcessResult r = RunProcess(ALIASIDX_BIN, {"-P"}, b.Here());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  release.join();
  EXPECT_EQ(r.ExitCode, 0) << LastLine(r.Output);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), want.Lines)));
  EXPECT_EQ(ReadFileBytes(b.User()), want.User);
  EXPECT_EQ(ReadFileBytes(b.Alias()), want.Alias);
  // It really met the lock and waited, rather than missing it.
  EXPECT_GT(seconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Locks, RecordLockTest,
                         ::testing::Values(RecordLockCase{"WriteLockOnTheSecondBatch", 256, false},
                                           RecordLockCase{"ReadLockOnAPurgedRecord", 200, true}),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- A break while the output is stalled -----------------------------------

// Standard output is a pipe that nobody reads, on a board whose output
// fills it: the run blocks in a console write while it holds both locks.
// SIGTERM or SIGINT must still end it with 255 within a second or two, and
// another node can lock USER.SL2's header at once.
class BreakOnStalledOutputTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(BreakOnStalledOutputTest, EndsWith255AndFreesTheLocks) {
  Board b;
  b.Config(2, 9);
  GenerateOptions unique;
  unique.DuplicateAliasPercent = 0;
  unique.NameAliasPercent = 0;
  b.Users(GenerateBoard(6000, 9, unique), {});  // some 400 KB of alias lines
  RunningProcess p = StartProcess(ALIASIDX_BIN, {}, b.Here());
  ASSERT_GT(p.Pid, 0);
  // Give it time to fill the pipe and block; it never gets further.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int status = 0;
  ASSERT_EQ(waitpid(p.Pid, &status, WNOHANG), 0) << "the run ended without a reader";
  Clock::time_point sent = Clock::now();
  kill(p.Pid, GetParam().Number);
  pid_t done = 0;
  while ((done = waitpid(p.Pid, &status, WNOHANG)) == 0 && Clock::now() - sent < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  if (done == 0) {
    kill(p.Pid, SIGKILL);
    waitpid(p.Pid, &status, 0);
  }
  close(p.OutputFd);
  ASSERT_EQ(done, p.Pid) << "still running " << seconds << " s after the signal";
  EXPECT_LT(seconds, 2.0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_TRUE(CanLockNow(b.User()));
  EXPECT_TRUE(CanLockNow(b.Alias()));
}

INSTANTIATE_TEST_SUITE_P(Break, BreakOnStalledOutputTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
