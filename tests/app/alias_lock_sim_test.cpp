// A lock of the board's files refused after the create succeeded (another
// node took it in between): races a second process cannot be timed into,
// so the DOS lock answers are scripted. The run gives USER.SL2's lock
// back, prints nothing of its own, and both files are closed at program
// end; nothing of the run's was written, and the old index is as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
// whether the run changed ALIAS.SL2 at all.
void HandBack() {
  bool changed = false;
  for (const simfiles::Change& c : simfiles::Journal()) changed = changed || c.Name.ends_with("ALIAS.SL2");
  const std::string text = changed ? "changed" : "unchanged";
  WriteFileBytes("handed-back", Bytes(text.begin(), text.end()));
}

// A stop before the run writes its index leaves the old one in place, byte
// for byte: the create only looked at it and kept a copy, and the walk
// builds the new index in memory.
struct HeldAfterTheCreate {
  const char* Label;
  void (*Arrange)();
  const char* Line;  // the run's last line before its end
};
void PrintTo(const HeldAfterTheCreate& c, std::ostream* os) { *os << c.Label; }

const HeldAfterTheCreate kHeldAfterTheCreate[] = {
    // USER.SL2 passes its check, then another node holds it.
    {"UserFileHeldAfterTheCreate",
     [] {
       simfiles::AnswerLocks("USER.SL2", 0, 1);
       simfiles::AnswerLocks("USER.SL2", 33);
       simfiles::AnswerLocks("ALIAS.SL2", 33);
     },
     "Could not open user file"},
    // Both files open, USER.SL2 locked; ALIAS.SL2's lock stays refused
    // (an existing index is only looked at by the create, which takes no
    // lock of the board's protocol on it).
    {"AliasFileHeldAfterTheCreate",
     [] { simfiles::AnswerLocks("ALIAS.SL2", 33); },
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

class LockAfterTheCreateTest : public ::testing::TestWithParam<HeldAfterTheCreate> {};

TEST_P(LockAfterTheCreateTest, LeavesTheOldIndexUntouched) {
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
  Bytes handed = ReadFileBytes(b.dir / "handed-back");
  EXPECT_EQ(std::string(handed.begin(), handed.end()), "unchanged");
  EXPECT_EQ(ReadFileBytes(b.User()), user);
}

INSTANTIATE_TEST_SUITE_P(Held, LockAfterTheCreateTest, ::testing::ValuesIn(kHeldAfterTheCreate),
                         [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
