// Faults that a real machine produces, on real boards and real processes:
// a file-size limit and a full disk in the middle of a run, SIGKILL at
// random points, Ctrl-C during the walk, and several copies on one board
// at once. Every time the program ends by one of its roads and the files
// stay sound: USER.SL2 changed at most by the purges that were completed,
// which are the first ones a whole run makes, in record order.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/signal_cases.h"
#include "tools/board_writer.h"
#include "tools/record_check.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kAliasAt = 43;

// Records (1-based) whose bytes differ, when the only difference in each
// is an alias length byte cleared; -1 in `stray` for any other change.
std::vector<int32_t> PurgedRecords(const Bytes& before, const Bytes& after, std::string& stray) {
  std::vector<int32_t> purged;
  stray.clear();
  if (before.size() != after.size()) {
    stray = "size " + std::to_string(after.size()) + " instead of " + std::to_string(before.size());
    return purged;
  }
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    int64_t inData = static_cast<int64_t>(i) - UserDataOffset;
    if (inData < 0 || inData % UserRecordSize != kAliasAt || after[i] != 0) {
      stray = "byte " + std::to_string(i);
      return purged;
    }
    purged.push_back(static_cast<int32_t>(inData / UserRecordSize) + 1);
  }
  return purged;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class FaultsTest : public ::testing::Test {
 protected:
  Board board;
  const TempDir& dir = board.dir;
  Bytes original;                // USER.SL2 as written
  Bytes purgedWhole;             // USER.SL2 after one whole run with -P
  std::vector<int32_t> allPurges;  // the records a whole run purges, in order
  double wholeRunSeconds = 0;

  std::string User() const { return board.User(); }
  std::string Alias() const { return board.Alias(); }

  ProcessOptions Here(double timeout = 60) const {
    ProcessOptions o;
    o.WorkingDirectory = dir.Path;
    o.TimeoutSeconds = timeout;
    return o;
  }

  // A multinode board (every lock really taken) of generated users; timer
  // 9 makes waits cost nothing unless a test asks for the real clock.
  void WriteBoard(int32_t users, uint64_t seed, uint8_t timer = 9, const GenerateOptions& options = {},
                  int16_t nodes = 3) {
    board.Config(nodes, timer);
    original = board.Users(GenerateBoard(users, seed, options));
  }

  // The index a whole run builds over these users, on a board of its own:
  // an old index for a test to lay down before its run.
  Bytes IndexOf(const std::vector<BoardUser>& users) {
    TempDir other;
    WriteFileBytes(other / "CONFIG.SL2", ReadFileBytes(dir / "CONFIG.SL2"));
    EXPECT_TRUE(WriteUserFile(other / "USER.SL2", users).Written);
    ProcessOptions o;
    o.WorkingDirectory = other.Path;
    EXPECT_EQ(RunProcess(ALIASIDX_BIN, {}, o).ExitCode, 0);
    return ReadFileBytes(other / "ALIAS.SL2");
  }

  // One whole run with -P on a copy of the board: what it purges and how
  // long it takes.
  void LearnWholeRun() {
    TempDir copy;
    WriteFileBytes(copy / "CONFIG.SL2", ReadFileBytes(dir / "CONFIG.SL2"));
    WriteFileBytes(copy / "USER.SL2", original);
    ProcessOptions o;
    o.WorkingDirectory = copy.Path;
    Clock::time_point start = Clock::now();
    ProcessResult r = RunProcess(ALIASIDX_BIN, {"-P"}, o);
    wholeRunSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    purgedWhole = ReadFileBytes(copy / "USER.SL2");
    std::string stray;
    allPurges = PurgedRecords(original, purgedWhole, stray);
    ASSERT_EQ(stray, "");
    ASSERT_FALSE(allPurges.empty());
  }

  void ExpectSound(const std::string& path) {
    ProcessResult check = RunProcess(CHECK_BIN, {path});
    EXPECT_EQ(check.ExitCode, 0) << check.Output;
  }

  // USER.SL2 sound, and changed only by the first purges of a whole run.
  // Gives the number of purges found.
  size_t ExpectOnlyCompletedPurges(const std::string& what) {
    ExpectSound(User());
    std::string stray;
    std::vector<int32_t> purged = PurgedRecords(original, ReadFileBytes(User()), stray);
    EXPECT_EQ(stray, "") << what;
    EXPECT_LE(purged.size(), allPurges.size()) << what;
    for (size_t i = 0; i < purged.size() && i < allPurges.size(); ++i)
      EXPECT_EQ(purged[i], allPurges[i]) << what << ": purge " << i;
    return purged.size();
  }

  // A run with -P on the original board, its output into out.txt, killed
  // with SIGKILL after the given time; true when the kill landed (else it
  // ended by itself, with 0). The system drops a dead node's locks.
  bool KilledRun(double seconds, const std::string& what) {
    WriteFileBytes(User(), original);
    // Output goes to a file: a pipe that nobody reads would stop the run
    // once it is full, and every kill would land in the first part. A kill
    // before the shell's redirection would leave the last run's log.
    std::remove((dir / "out.txt").c_str());
    std::vector<std::string> args = {"-c", "exec \"$@\" -P > out.txt", "sh"};
    for (const std::string& word : ProgramUnderTest()) args.push_back(word);
    RunningProcess p = StartProcess("/bin/sh", args, Here());
    EXPECT_GT(p.Pid, 0) << what;
    if (p.Pid <= 0) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ProcessResult r = FinishProcess(p, SIGKILL);
    bool killed = r.Signal == SIGKILL;
    if (!killed) {
      EXPECT_EQ(r.ExitCode, 0) << what;
    }
    EXPECT_TRUE(LocksFreedAfterKill(User())) << what;
    if (FileExists(Alias())) {
      EXPECT_TRUE(LocksFreedAfterKill(Alias())) << what;
    }
    return killed;
  }

  // The next run after a fault rebuilds a sound index and finishes the purges.
  void ExpectNextRunRepairs(const std::string& what) {
    ProcessResult r = RunProcess(ALIASIDX_BIN, {"-P"}, Here());
    EXPECT_EQ(r.ExitCode, 0) << what << "\n" << r.Output;
    EXPECT_NE(r.Output.find(" users processed\r\n"), std::string::npos) << what;
    ExpectSound(Alias());
    EXPECT_EQ(ReadFileBytes(User()), purgedWhole) << what;
  }
};

// RLIMIT_FSIZE refuses the write that would take a file past the limit: the
// extension of ALIAS.SL2 or, with -P, a purge of a record beyond it. Either
// is a short write: one WRITE report, exit code 2, no summary.
TEST_F(FaultsTest, FileSizeLimitEndsWithWriteError) {
  WriteBoard(300, 21);
  LearnWholeRun();
  struct Case {
    bool Purge;
    long Limit;
  };
  for (const Case& c : {Case{false, 16384}, Case{true, 16384}, Case{true, 40000}}) {
    std::string what = std::string(c.Purge ? "-P" : "no -P") + ", limit " + std::to_string(c.Limit);
    SCOPED_TRACE(what);
    WriteFileBytes(User(), original);
    ProcessOptions o = Here();
    o.FileSizeLimit = c.Limit;
    ProcessResult r = RunProcess(ALIASIDX_BIN, c.Purge ? std::vector<std::string>{"-P"} : std::vector<std::string>{}, o);
    EXPECT_EQ(r.ExitCode, 2) << LastLine(r.Output);
    std::string last = LastLine(r.Output);
    EXPECT_TRUE(last == "WRITE Error 101 on file ALIAS.SL2" || (c.Purge && last == "WRITE Error 101 on file USER.SL2"))
        << last;
    EXPECT_EQ(r.Output.find("users processed"), std::string::npos);
    size_t purges = ExpectOnlyCompletedPurges(what);
    // Every purge reported as done is in the file, and no other.
    EXPECT_EQ(purges, Count(r.Output, " - purged from user file\r\n"));
    if (!c.Purge) {
      EXPECT_EQ(purges, 0u);
    }
    // The index is left as far as it got: its writes are ordered so that
    // it stays sound.
    ExpectSound(Alias());
    ExpectNextRunRepairs(what);
  }
}

// A full disk: the board on a tmpfs of a few pages, mounted in a mount
// namespace of its own so nothing outlives the test. Needs root. The old
// index of the board's first dozen users fits; the new one does not: the
// run ends with its WRITE line, and the old index is back byte for byte
// (the put-back needs no more room than the old index took).
TEST_F(FaultsTest, FullDiskEndsWithWriteError) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ProcessResult probe = RunProcess("/usr/bin/unshare", {"-m", "true"});
  if (probe.ExitCode != 0) GTEST_SKIP() << "no mount namespace here: " << probe.Errors;
  WriteBoard(100, 4);
  LearnWholeRun();
  std::vector<BoardUser> first = GenerateBoard(100, 4);
  first.resize(12);
  Bytes old = IndexOf(first);
  WriteFileBytes(dir / "ALIAS.SL2.old", old);
  MakeDirectory(dir / "disk");
  std::string script =
      "mount -t tmpfs -o size=48k,mode=0755 tmpfs \"$1\" || exit 90; "
      "cp \"$2/CONFIG.SL2\" \"$2/USER.SL2\" \"$1/\" || exit 91; cp \"$2/ALIAS.SL2.old\" \"$1/ALIAS.SL2\" || exit 91; "
      "cd \"$1\" && \"$3\" -P > \"$2/out.txt\"; echo $? > \"$2/rc.txt\"; "
      "cp USER.SL2 \"$2/USER.SL2\"; cp ALIAS.SL2 \"$2/ALIAS.SL2\"";
  ProcessResult r = RunProcess("/usr/bin/unshare",
                               {"-m", "sh", "-c", script, "sh", dir / "disk", dir.Path, ALIASIDX_BIN});
  if (r.ExitCode == 90) GTEST_SKIP() << "no tmpfs mount here: " << r.Errors;
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  std::string output;
  for (uint8_t b : ReadFileBytes(dir / "out.txt")) output += static_cast<char>(b);
  Bytes rc = ReadFileBytes(dir / "rc.txt");
  EXPECT_EQ(std::string(rc.begin(), rc.end()), "2\n") << LastLine(output);
  EXPECT_EQ(LastLine(output), "WRITE Error 101 on file ALIAS.SL2");
  EXPECT_EQ(ExpectOnlyCompletedPurges("full disk"), Count(output, " - purged from user file\r\n"));
  EXPECT_EQ(ReadFileBytes(Alias()), old) << "the old index was not put back";
  ExpectNextRunRepairs("full disk");
}

// SIGKILL at random points of runs on a larger board: nothing runs at the
// end, so only the write order protects the files. The seeds are fixed;
// ALIASIDX_KILL_RUNS asks for a longer campaign.
TEST_F(FaultsTest, KillAtRandomPoints) {
  WriteBoard(3000, 77);
  LearnWholeRun();
  int runs = 8;
  if (const char* more = std::getenv("ALIASIDX_KILL_RUNS")) runs = std::max(1, std::atoi(more));
  std::mt19937 random(20261222);
  // The learning run was the first, with cold caches: kills are drawn from
  // the part of it that later runs are sure to reach.
  std::uniform_real_distribution<double> when(0.0, 0.7 * wholeRunSeconds);
  int killed = 0;
  size_t mostPurges = 0;
  for (int i = 0; i < runs; ++i) {
    std::string what = "kill " + std::to_string(i);
    killed += KilledRun(when(random), what) ? 1 : 0;
    size_t purged = ExpectOnlyCompletedPurges(what);
    mostPurges = std::max(mostPurges, purged);
    // Each purge line goes out right after its write: the log names every
    // purge the file shows, but at most the one in flight.
    Bytes log = ReadFileBytes(dir / "out.txt");
    size_t lines = Count(std::string(log.begin(), log.end()), " - purged from user file\r\n");
    EXPECT_LE(lines, purged) << what;
    EXPECT_GE(lines + 1, purged) << what;
    ExpectNextRunRepairs(what);
  }
  EXPECT_GT(killed, 0);
  RecordProperty("killed", killed);
  RecordProperty("most_purges_before_kill", static_cast<int>(mostPurges));
  RecordProperty("purges_of_a_whole_run", static_cast<int>(allPurges.size()));
}

// SIGKILL while the walks are served from memory, on a board whose trees
// are both chains (users and aliases in name order), the case the ordered
// index serves: the writes are the same as without it, in the same order,
// so USER.SL2 carries only completed purges and ALIAS.SL2's tree is whole
// wherever the kill fell; at most the insert under way is unfinished (its
// record taken off the free list, or linked in before NodeCount counts
// it). The next run rebuilds the whole index.
TEST_F(FaultsTest, KillWhileTheWalksComeFromMemory) {
  GenerateOptions chain;
  chain.Ascending = true;
  WriteBoard(12000, 78, 9, chain);
  LearnWholeRun();
  std::mt19937 random(20261224);
  std::uniform_real_distribution<double> when(0.1 * wholeRunSeconds, 0.8 * wholeRunSeconds);
  int killed = 0;
  for (int i = 0; i < 6; ++i) {
    std::string what = "kill " + std::to_string(i);
    killed += KilledRun(when(random), what) ? 1 : 0;
    ExpectOnlyCompletedPurges(what);
    // Wherever the kill landed, the index is sound: at worst caught
    // between two writes of an insert or of its create, which the checker
    // tells as an interrupted run, never as a fault.
    Bytes alias = ReadFileBytes(Alias());
    if (FileExists(Alias())) {
      RecordCheck check = CheckRecordFile(alias, alias.size(), kCheckAliasKey);
      EXPECT_TRUE(check.Sound()) << what << ": " << (check.Lines.empty() ? "" : check.Lines.front());
    }
    ExpectNextRunRepairs(what);
  }
  EXPECT_GT(killed, 0);
  RecordProperty("killed", killed);
}

// A break in the middle of the walk, while both locks are held: Ctrl-C,
// or SIGTERM (what systemd sends at its timeout), or SIGHUP: exit code
// 255, nothing printed for it, the old index back byte for byte, and
// another node can lock both files at once. The walk is found under way
// by an alias line that only the first full buffer of output carries.
class InterruptTest : public FaultsTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(InterruptTest, DuringTheWalkPutsTheOldIndexBack) {
  GenerateOptions unique;
  unique.DuplicateAliasPercent = 0;
  unique.NameAliasPercent = 0;
  WriteBoard(6000, 3, 9, unique);
  std::vector<BoardUser> users = GenerateBoard(6000, 3, unique);
  std::vector<BoardUser> first(users.begin(), users.begin() + 120);
  Bytes old = IndexOf(first);
  WriteFileBytes(Alias(), old);
  auto pad = [](std::string s) {
    s.resize(26, ' ');
    return s;
  };
  // About 60 KB of output lie before this line, so it comes with the
  // first block pushed out, long before the walk ends.
  const BoardUser& u = users[900];
  std::string line = "Name: " + pad(u.Name) + "Alias: " + pad(u.Alias);
  RunningProcess p = StartProcess(ALIASIDX_BIN, {"-P"}, Here());
  ASSERT_GT(p.Pid, 0);
  ASSERT_TRUE(WaitForLine(p, line, 60)) << p.Output.substr(0, 2000);
  ProcessResult r = FinishProcess(p, GetParam().Number);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(r.ExitCode, 255);
  EXPECT_EQ(r.Output.find("users processed"), std::string::npos);
  EXPECT_EQ(r.Output.find("Error"), std::string::npos) << LastLine(r.Output);
  EXPECT_EQ(r.Output.find("^C"), std::string::npos);
  EXPECT_TRUE(CanLockNow(User()));
  EXPECT_TRUE(CanLockNow(Alias()));
  ExpectSound(User());
  EXPECT_EQ(ReadFileBytes(Alias()), old) << "the old index was not put back";
  EXPECT_EQ(ReadFileBytes(User()), original);  // no duplicates: nothing to purge
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.Label); });

// Several copies started at once on one board, single-node (the board's
// protocol takes no locks there) and multinode, with the real clock. The
// run guard lets one copy at a time work on the board: every other copy
// is refused at once, before it changes any file, and exits 1. After each
// round USER.SL2 is exactly what one run leaves and ALIAS.SL2 is sound.
class CopiesAtOnceTest : public FaultsTest, public ::testing::WithParamInterface<int16_t> {};

TEST_P(CopiesAtOnceTest, OneRunAtATime) {
  WriteBoard(400, 12, 1, {}, GetParam());
  LearnWholeRun();
  const int kCopies = 3;
  int whole = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFileBytes(User(), original);
    std::vector<RunningProcess> copies;
    for (int i = 0; i < kCopies; ++i) copies.push_back(StartProcess(ALIASIDX_BIN, {"-P"}, Here(90)));
    for (RunningProcess& p : copies) {
      ProcessResult r = FinishProcess(p);
      std::string last = LastLine(r.Output);
      bool summary = r.Output.find(" users processed\r\n") != std::string::npos;
      whole += summary ? 1 : 0;
      EXPECT_EQ(r.ExitCode, summary ? 0 : 1) << last;
      EXPECT_TRUE(summary || last == "Could not create ALIAS.SL2") << last;
    }
    // Copies that ran after the first purged nothing more: the first run
    // purged every rejected alias, in place.
    ExpectOnlyCompletedPurges("round " + std::to_string(round));
    EXPECT_EQ(ReadFileBytes(User()), purgedWhole);
    ExpectSound(Alias());
  }
  EXPECT_GT(whole, 0);
}

INSTANTIATE_TEST_SUITE_P(Nodes, CopiesAtOnceTest, ::testing::Values(int16_t{1}, int16_t{3}),
                         [](const auto& info) { return info.param == 1 ? "SingleNode" : "Multinode"; });

}  // namespace
