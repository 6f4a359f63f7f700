// The operator's contract, through the real program: the exit code of every
// road a batch file or cron job can meet, the command line, help and
// version that touch no file, a record held by another program waited out, and a break that ends
// the run even while its output is stalled.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/bytes.h"
#include "tests/app/alias_model.h"
#include "tests/support/board.h"
#include "tests/support/directory_state.h"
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
  // The file the reason on standard error names ("" none) and its cause.
  std::string File;
  std::string Cause;
  long FileSizeLimit = -1;
  // Under Wine a link of the host is no link to the Windows program (it
  // is refused, but as a file reached under another name).
  bool CauseUnseenUnderWine = false;
  // The road is met only by a write of the run's: a dry run goes through.
  bool MetByAWrite = false;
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
    {"Built", [](Board& b, std::optional<HeldLock>&) { SampleOn(b); }, "4 duplicate aliases!", 0, "", ""},
    {"NoConfig", [](Board&, std::optional<HeldLock>&) {}, "Could not open CONFIG.SL2", 1, "CONFIG.SL2",
     "does not exist, and REZER is not set; run aliasidx in the board's directory, or set REZER to it"},
    {"ConfigOfWrongSize", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9, 300, 6857); },
     "Version mismatch -- Please run CONFIG program", 1, "CONFIG.SL2", "is 6857 bytes long"},
    {"ConfigVersion199", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9, 199); },
     "Version mismatch -- Please run CONFIG program", 1, "CONFIG.SL2", "is of version 199"},
    {"ConfigVersion250", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9, 250); },
     "This program is only for use with Searchlight 3.5A+.", 1, "CONFIG.SL2",
     "is of version 250; this program needs a board of version 300 or later"},
    {"NoUserFile", [](Board& b, std::optional<HeldLock>&) { b.Config(1, 9); }, "Could not open user file", 1,
     "USER.SL2", "does not exist"},
    {"AliasFileIsADirectory",
     [](Board& b, std::optional<HeldLock>&) {
       SampleOn(b);
       MakeDirectory(b.Alias());
     },
     "Could not create ALIAS.SL2", 1, "ALIAS.SL2", "is a directory, not a file"},
    {"AnotherCopyRunning",
     [](Board& b, std::optional<HeldLock>& held) {
       SampleOn(b);
       Hold(held, b.User(), kRunGuardOffset, 1);
     },
     "Could not create ALIAS.SL2", 1, "USER.SL2", "another copy of aliasidx is running on this board"},
    {"UserHeaderLocked",
     [](Board& b, std::optional<HeldLock>& held) {
       SampleOn(b, 2);
       Hold(held, b.User());
     },
     "Could not open user file", 1, "USER.SL2", "another node held its lock through all 46 attempts"},
    {"AliasHeaderLocked",
     [](Board& b, std::optional<HeldLock>& held) {
       SampleOn(b, 2);
       WriteFileBytes(b.Alias(), FreshAliasFile());
       Hold(held, b.Alias());
     },
     "Could not create ALIAS.SL2", 1, "ALIAS.SL2", "another node holds its header locked"},
    {"UserLayoutRefused",
     [](Board& b, std::optional<HeldLock>&) {
       b.Config(1, 9);
       UserFileOptions o;
       o.RecordSize = 128;
       b.Users(SampleBoard(), o);
     },
     "Invalid file USER.SL2: record size 128, expected 256", 2, "USER.SL2",
     "is not laid out as the board's user file"},
    {"LinkPastTheEnd", [](Board& b, std::optional<HeldLock>&) { ChainWithLink(b, 9999); },
     "READ Error 100 on file USER.SL2", 2, "USER.SL2", "its tree names record 9999, which the file does not hold whole"},
    {"LinksFormACycle", [](Board& b, std::optional<HeldLock>&) { ChainWithLink(b, 1); },
     "TREE Error on file USER.SL2: links form a cycle or leave the file", 2, "USER.SL2",
     "its tree is damaged"},
    {"AliasFileIsALink",
     [](Board& b, std::optional<HeldLock>&) {
       SampleOn(b);
       ASSERT_EQ(symlink("USER.SL2", b.Alias().c_str()), 0);
     },
     "Could not create ALIAS.SL2", 1, "ALIAS.SL2", "is a link; aliasidx never cuts a file through a link", -1, true},
    {"AliasFileHasAnotherName",
     [](Board& b, std::optional<HeldLock>&) {
       SampleOn(b);
       WriteFileBytes(b.dir / "OTHER.SL2", FreshAliasFile());
       ASSERT_EQ(link((b.dir / "OTHER.SL2").c_str(), b.Alias().c_str()), 0);
     },
     "Could not create ALIAS.SL2", 1, "ALIAS.SL2", "has another name as well (a hard link)"},
    {"DataPathOnAnUnmappedDrive",
     [](Board& b, std::optional<HeldLock>&) {
       ConfigFields config;
       config.TimerMethod = 9;
       config.DataPath = "Q:\\BBS\\";
       ASSERT_TRUE(WriteConfig(b.dir / "CONFIG.SL2", config));
       b.Users(SampleBoard());
     },
     "Could not open user file", 1, "", "Q:\\BBS\\USER.SL2: " + UnmappedDriveCause('Q')},
    // No alias to purge: the limit is met by the write of the index.
    {"FileSizeLimit",
     [](Board& b, std::optional<HeldLock>&) {
       b.Config(1, 9);
       GenerateOptions unique;
       unique.DuplicateAliasPercent = 0;
       unique.NameAliasPercent = 0;
       b.Users(GenerateBoard(300, 21, unique));
     },
     "WRITE Error 101 on file ALIAS.SL2", 2, "ALIAS.SL2",
     "the disk is full, or a quota or the file size limit was reached", 16384, false, true},
};

// Each road with -P, and with --dry-run -P: a dry run makes the same
// checks and takes the same locks, so it ends as the run does (but where
// only a write meets the road: then its summary), and changes no file on
// any road.
class ExitCodeTest : public ::testing::TestWithParam<std::tuple<RoadCase, bool>> {};

TEST_P(ExitCodeTest, EveryRoadEndsWithItsCode) {
  const auto& [road, dryRun] = GetParam();
  RoadCase c = road;
  Board b;
  std::optional<HeldLock> held;
  c.Setup(b, held);
  if (HasFatalFailure()) return;
  if (dryRun && c.MetByAWrite) {
    c.LastLine = ModelRun(ReadFileBytes(b.User()), true).Lines.back();
    c.ExitCode = 0;
    c.File = c.Cause = "";
  }
  std::string before = DirectoryState(b.dir.Path);
  ProcessOptions o = b.Here();
  o.FileSizeLimit = c.FileSizeLimit;
  ProcessResult r = RunProcess(ALIASIDX_BIN, dryRun ? std::vector<std::string>{"--dry-run", "-P"}
                                                    : std::vector<std::string>{"-P"}, o);
  if (held) ReleaseLock(*held);
  EXPECT_EQ(LastLine(r.Output), c.LastLine) << r.Output;
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  if (dryRun) {
    EXPECT_EQ(DirectoryState(b.dir.Path), before);
  }
  // One line on standard error names the file by its host path and says
  // why; a built index has none.
  if (c.File.empty() && c.Cause.empty()) {
    EXPECT_EQ(r.Errors, "");
  } else if (c.File.empty()) {
    EXPECT_EQ(r.Errors.rfind("aliasidx: " + c.Cause, 0), 0u) << r.Errors;
  } else {
    std::string cause = c.CauseUnseenUnderWine && UnderWindows() ? "" : c.Cause;
    EXPECT_EQ(r.Errors.rfind("aliasidx: " + (b.dir / c.File) + ": " + cause, 0), 0u) << r.Errors;
    EXPECT_EQ(r.Errors.find('\n'), r.Errors.size() - 1) << r.Errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ExitCodeTest, ::testing::Combine(::testing::ValuesIn(kRoads), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param) ? "DryRun" : "") + std::get<0>(info.param).Label;
                         });

// Found through REZER from another directory, a board whose data path is
// empty has its user file looked for in the current directory: the
// reason says so, and what to do.
TEST(ReasonTest, AnEmptyDataPathThroughRezerIsNamed) {
  Board b;
  SampleOn(b);
  TempDir elsewhere;
  ProcessOptions o = b.Here();
  o.WorkingDirectory = elsewhere.Path;
  o.UnsetEnv.clear();
  o.SetEnv["REZER"] = b.dir.Path;
  ProcessResult r = RunProcess(ALIASIDX_BIN, {}, o);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(LastLine(r.Output), "Could not open user file");
  EXPECT_EQ(r.Errors.rfind("aliasidx: " + (elsewhere / "USER.SL2") + ": does not exist; CONFIG.SL2's data path is empty", 0),
            0u)
      << r.Errors;
}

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
  // Lines a script reads end as the host's text does.
  const std::string end = ProgramLineEnd();
  if (GetParam().Version) {
    EXPECT_EQ(r.Output, "aliasidx 1.0.0" + end);
  } else {
    EXPECT_EQ(r.Output.rfind("Usage: aliasidx [-P] [--quiet] [--dry-run]" + end, 0), 0u) << r.Output;
    if (end == "\n") {
      EXPECT_EQ(r.Output.find('\r'), std::string::npos);
    }
    // Drive letters are mapped only where the host has none of its own.
    for (const char* needed : {"--quiet", "--dry-run", "would be purged", "read access only", "progress", "ignored",
                               "\"--\"", "REZER", "CONFIG.SL2", "Exit codes", "standard error",
                               UnderWindows() ? "Windows' own drives" : "DOSDRIVE_X"})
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

// ---- The command line ------------------------------------------------------

struct ArgsCase {
  std::vector<std::string> Args;
  bool Purge;
  const char* Refused = nullptr;  // the argument refused, before any file is opened
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { for (const std::string& a : c.Args) *os << "[" << a << "]"; }

class CommandLineTest : public ::testing::TestWithParam<ArgsCase> {};

// One leading "-" or "/" is dropped, then a p or P sets purging; every
// other argument is ignored without a message, as batch files expect,
// but one that begins with "--" (none of the board's batch files passes
// one): that is refused on standard error with exit code 1, before any
// file is opened.
TEST_P(CommandLineTest, OnlyAPAfterOneDashOrSlashCounts) {
  const ArgsCase& c = GetParam();
  Board b;
  b.Config(1, 9);
  Bytes user = b.Users({UserOf("Ann Lee", "Ann Lee")});
  ProcessResult r = RunProcess(ALIASIDX_BIN, c.Args, b.Here());
  if (c.Refused != nullptr) {
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.Errors, std::string("aliasidx: unknown option ") + c.Refused +
                            "; usage: aliasidx [-P] [--quiet] [--dry-run] (aliasidx --help tells more)\n");
    EXPECT_FALSE(FileExists(b.Alias()));
    EXPECT_EQ(ReadFileBytes(b.User()), user);
    return;
  }
  ExpectedRun want = ModelRun(user, c.Purge);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(c.Purge), want.Lines)));
  EXPECT_EQ(ReadFileBytes(b.User()), want.User);
  EXPECT_EQ(r.Errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Driver, CommandLineTest,
    ::testing::Values(ArgsCase{{}, false}, ArgsCase{{"-p"}, true}, ArgsCase{{"-P"}, true}, ArgsCase{{"/P"}, true},
                      ArgsCase{{"/p"}, true}, ArgsCase{{"p"}, true}, ArgsCase{{"P"}, true},
                      ArgsCase{{"-Purge"}, true}, ArgsCase{{"-px"}, true}, ArgsCase{{"/-p"}, false},
                      ArgsCase{{"-/p"}, false}, ArgsCase{{"-x"}, false}, ArgsCase{{"x"}, false},
                      ArgsCase{{"-"}, false}, ArgsCase{{"/"}, false}, ArgsCase{{""}, false},
                      ArgsCase{{" -p"}, false}, ArgsCase{{"-x", "-p"}, true}, ArgsCase{{"-p", "-x"}, true},
                      ArgsCase{{"-h"}, false}, ArgsCase{{"--p"}, false, "--p"},
                      ArgsCase{{"--dry", "-P"}, true, "--dry"}, ArgsCase{{"--dry-run", "--Quiet"}, false, "--Quiet"},
                      ArgsCase{{"-P", "--"}, true, "--"},
                      ArgsCase{{"--p", "", "/", "P"}, true, "--p"}, ArgsCase{{"-x", "y", "/z", "--P"}, false, "--P"},
                      ArgsCase{{"--help", "--purge"}, false, "--purge"},
                      ArgsCase{{"--Version"}, false, "--Version"}),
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
  // It really met the lock and waited, rather than missing it; standard
  // error, a pipe here, heard nothing of the wait.
  EXPECT_GT(seconds, 1.0);
  EXPECT_EQ(r.Errors, "");
}

INSTANTIATE_TEST_SUITE_P(Locks, RecordLockTest,
                         ::testing::Values(RecordLockCase{"WriteLockOnTheSecondBatch", 256, false},
                                           RecordLockCase{"ReadLockOnAPurgedRecord", 200, true}),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- Standard output that cannot be written --------------------------------

// The program in the board's directory with -P (and --dry-run), its
// standard output a full device (/dev/full) or a pipe whose reader closed
// it before the run; its standard error collected.
ProcessResult RunIntoLostOutput(const Board& b, bool closedPipe, bool dryRun) {
  ProcessResult result;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return result;
  if (closedPipe) close(out[0]);
  pid_t pid = fork();
  if (pid == 0) {
    int target = closedPipe ? out[1] : open("/dev/full", O_WRONLY);
    if (target < 0 || dup2(target, 1) < 0 || dup2(err[1], 2) < 0 || chdir(b.dir.Path.c_str()) != 0) _exit(120);
    close(err[0]);
    unsetenv("REZER");
    const char* argv[] = {ALIASIDX_BIN, "-P", dryRun ? "--dry-run" : nullptr, nullptr};
    execv(ALIASIDX_BIN, const_cast<char**>(argv));
    _exit(127);
  }
  close(out[1]);
  if (!closedPipe) close(out[0]);
  close(err[1]);
  char chunk[4096];
  ssize_t n;
  while ((n = read(err[0], chunk, sizeof chunk)) > 0) result.Errors.append(chunk, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

struct LostOutputCase {
  const char* Label;
  bool ClosedPipe;
  const char* Words;  // the system's words for the failure
  bool DryRun = false;
};
void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.Label; }

class LostOutputTest : public ::testing::TestWithParam<LostOutputCase> {};

// The purge lines are the only record of the purges: with standard output
// lost before the first of them, the run makes no purge (USER.SL2 byte for
// byte as it was), still builds the index, and ends with exit code 3 and
// a reason naming standard output. A dry run ends so too, and says that
// it changed nothing.
TEST_P(LostOutputTest, MakesNoPurgeAndEndsWithItsCode) {
  const LostOutputCase& c = GetParam();
  if (UnderWindows()) GTEST_SKIP() << "a POSIX device and pipe";
  Board b;
  Bytes user = b.Write(SampleBoard(), 2);
  std::string before = DirectoryState(b.dir.Path);
  ProcessResult r = RunIntoLostOutput(b, c.ClosedPipe, c.DryRun);
  EXPECT_EQ(r.ExitCode, 3);
  if (c.DryRun) {
    EXPECT_EQ(r.Errors, std::string("aliasidx: standard output: ") + c.Words +
                            "; a dry run, no file was changed, its lines were not written\n");
    EXPECT_EQ(DirectoryState(b.dir.Path), before);
    return;
  }
  EXPECT_EQ(r.Errors, std::string("aliasidx: standard output: ") + c.Words +
                          "; the index was built, no purge was made once its lines could not be written\n");
  EXPECT_EQ(ReadFileBytes(b.User()), user);
  EXPECT_EQ(ReadFileBytes(b.Alias()), ModelRun(user, false).Alias);
}

INSTANTIATE_TEST_SUITE_P(Outputs, LostOutputTest,
                         ::testing::Values(LostOutputCase{"FullDevice", false, "No space left on device"},
                                           LostOutputCase{"ClosedPipe", true, "Broken pipe"},
                                           LostOutputCase{"DryRunIntoAFullDevice", false, "No space left on device", true}),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- A wait told on a terminal ---------------------------------------------

// Another node holds USER.SL2's header through all attempts: on a
// terminal the run says what it waits for after about two seconds (four
// refusals; timer 9 makes each wait cost nothing here), then gives up with
// its report and its reason.
TEST(WaitNoticeTest, ATerminalIsToldOfALongWait) {
  Board b;
  SampleOn(b, 2);
  std::optional<HeldLock> held = HoldLock(b.User());
  ASSERT_TRUE(held.has_value());
  TerminalRun r = RunWithErrorsOnATerminal(b.dir.Path, {"-P"});
  ReleaseLock(*held);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(LastLine(r.Output), "Could not open user file");
  EXPECT_EQ(r.Terminal, "aliasidx: " + b.User() +
                            ": another node holds its header locked; waiting up to 21 seconds more\n"
                            "aliasidx: " + b.User() +
                            ": another node held its lock through all 46 attempts (about 23 seconds); run again when "
                            "the board is quieter\n");
}

// The notice names the file as the reasons do: a data path of control
// bytes shows escaped, and cannot drive the terminal.
TEST(WaitNoticeTest, ShowsTheDataPathEscaped) {
  Board b;
  ConfigFields config;
  config.NodeTotal = 2;
  config.TimerMethod = 9;
  config.DataPath = "N\x1B[7m\\";
  ASSERT_TRUE(WriteConfig(b.dir / "CONFIG.SL2", config));
  std::string data = b.dir / "N\x1B[7m";
  MakeDirectory(data);
  ASSERT_TRUE(WriteUserFile(data + "/USER.SL2", SampleBoard()).Written);
  std::optional<HeldLock> held = HoldLock(data + "/USER.SL2");
  ASSERT_TRUE(held.has_value());
  TerminalRun r = RunWithErrorsOnATerminal(b.dir.Path, {});
  ReleaseLock(*held);
  EXPECT_EQ(r.ExitCode, 1);
  std::string shown = b.dir / "N\\x1B[7m/USER.SL2";
  EXPECT_EQ(r.Terminal, "aliasidx: " + shown +
                            ": another node holds its header locked; waiting up to 21 seconds more\n"
                            "aliasidx: " + shown +
                            ": another node held its lock through all 46 attempts (about 23 seconds); run again when "
                            "the board is quieter\n");
}

// ---- A break while the output is stalled -----------------------------------

// The run on a board whose output fills the pipe nobody reads, left to
// block in a console write (with both locks held).
RunningProcess StartStalledRun(const Board& b) {
  b.Config(2, 9);
  GenerateOptions unique;
  unique.DuplicateAliasPercent = 0;
  unique.NameAliasPercent = 0;
  b.Users(GenerateBoard(6000, 9, unique), {});  // some 400 KB of alias lines
  RunningProcess p = StartProcess(ALIASIDX_BIN, {}, b.Here());
  // Time to fill the pipe and block; it never gets further.
  if (p.Pid > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return p;
}

// Sends `signal` to the stalled run (a reader that then takes 8 KB of its
// output and stalls again: `takeSome`) and expects its end with 255
// within two seconds; one still running after five is killed.
void ExpectEndsWith255(const Board& b, int signal, bool takeSome) {
  RunningProcess p = StartStalledRun(b);
  ASSERT_GT(p.Pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(p.Pid, &status, WNOHANG), 0) << "the run ended without a reader";
  Clock::time_point sent = Clock::now();
  kill(p.Pid, signal);
  if (takeSome) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char taken[8192];
    for (size_t got = 0; got < sizeof taken;) {
      ssize_t n = read(p.OutputFd, taken + got, sizeof taken - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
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
}

// Standard output is a pipe that nobody reads, on a board whose output
// fills it: the run blocks in a console write while it holds both locks.
// SIGTERM or SIGINT must still end it with 255 within a second or two, and
// another node can lock USER.SL2's header at once.
class BreakOnStalledOutputTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(BreakOnStalledOutputTest, EndsWith255AndFreesTheLocks) {
  Board b;
  ExpectEndsWith255(b, GetParam().Number, false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(CanLockNow(b.User()));
  EXPECT_TRUE(CanLockNow(b.Alias()));
}

INSTANTIATE_TEST_SUITE_P(Break, BreakOnStalledOutputTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.Label); });

// The reader takes a little after the break, then stalls again: the drain
// writes only what the pipe has room for, a piece of at most PIPE_BUF
// bytes at a time, so a write cannot block on the rest, and the run still
// ends with 255 within the drain time.
TEST(BreakOnStalledOutput, ARoomForAFewBytesIsNoRoomToBlockIn) {
  Board b;
  ExpectEndsWith255(b, SIGTERM, true);
}

}  // namespace
