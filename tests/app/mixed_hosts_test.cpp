// One board, two hosts: the POSIX program and the Windows program (under
// Wine) at once, and two Windows copies. A node's lock taken on either host keeps the other
// host's run off the file, the run guard of either keeps the other's run
// from starting, and a copy on one host refuses to run while a copy on the
// other is at work. Run by `make windows-test`, which names the Windows
// program (ALIASIDX_UNDER_TEST="wine .../aliasidx.exe") and the Windows
// node (ALIASIDX_WIN_LOCK_HOLDER="wine .../windows_lock_holder.exe").
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/alias_model.h"
#include "tests/support/board.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {

enum class Host { Posix, Windows };
const char* Name(Host h) { return h == Host::Posix ? "Posix" : "Windows"; }

// A program of the given host started on the board.
ProcessOptions On(const Board& b, Host host) {
  ProcessOptions o = b.Here();
  o.TimeoutSeconds = 90;
  o.AsBuilt = host == Host::Posix;
  return o;
}

class MixedHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CommandFromEnvironment("ALIASIDX_UNDER_TEST").empty() || CommandFromEnvironment("ALIASIDX_WIN_LOCK_HOLDER").empty())
      GTEST_FAIL() << "needs ALIASIDX_UNDER_TEST and ALIASIDX_WIN_LOCK_HOLDER (make windows-test)";
  }

  // A node of the given host holding [offset, offset + length) of path.
  bool Hold(Host host, const std::string& path, long long offset, long length, RunningProcess& holder) {
    std::vector<std::string> command =
        host == Host::Posix ? std::vector<std::string>{LOCK_HOLDER_BIN} : CommandFromEnvironment("ALIASIDX_WIN_LOCK_HOLDER");
    std::string program = command.front();
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.insert(args.end(), {path, std::to_string(offset), std::to_string(length)});
    holder = StartProcess(program, args);
    return holder.Pid > 0 && WaitForLine(holder, "locked", 60);
  }
};

struct HoldCase {
  Host Holder;
  Host Runner;
  const char* File;          // whose lock the node holds
  long long Offset;
  long Length;
  std::vector<std::string> Lines;  // after the preamble
  int ExitCode;
};
void PrintTo(const HoldCase& c, std::ostream* os) {
  *os << Name(c.Holder) << (c.Offset == 0 ? "HoldsHeaderFor" : "HoldsRunGuardFor") << Name(c.Runner);
}

class HoldTest : public MixedHosts, public ::testing::WithParamInterface<HoldCase> {};

// The header of USER.SL2 held by a node of one host: the other host's run
// reports the lock and stops. The byte of the run guard held: the other
// host's run refuses to start. Nothing of the board changes.
TEST_P(HoldTest, TheOtherHostsRunStaysOff) {
  const HoldCase& c = GetParam();
  Board b;
  Bytes user = b.Write(SampleBoard(), 2, 9);
  RunningProcess holder;
  ASSERT_TRUE(Hold(c.Holder, b.dir / c.File, c.Offset, c.Length, holder));
  ProcessResult r = RunProcess(ALIASIDX_BIN, {"-P"}, On(b, c.Runner));
  FinishProcess(holder, SIGTERM);
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), c.Lines)));
  EXPECT_EQ(ReadFileBytes(b.User()), user);
}

const std::vector<std::string> kHeaderHeld = {"LOCK Error 33 on file USER.SL2", "Could not open user file"};
const std::vector<std::string> kGuardHeld = {"Could not create ALIAS.SL2"};

INSTANTIATE_TEST_SUITE_P(
    Locks, HoldTest,
    ::testing::Values(HoldCase{Host::Windows, Host::Posix, "USER.SL2", 0, 12, kHeaderHeld, 1},
                      HoldCase{Host::Posix, Host::Windows, "USER.SL2", 0, 12, kHeaderHeld, 1},
                      HoldCase{Host::Windows, Host::Posix, "USER.SL2", 1LL << 32, 1, kGuardHeld, 1},
                      HoldCase{Host::Posix, Host::Windows, "USER.SL2", 1LL << 32, 1, kGuardHeld, 1},
                      HoldCase{Host::Windows, Host::Windows, "USER.SL2", 0, 12, kHeaderHeld, 1},
                      HoldCase{Host::Windows, Host::Windows, "USER.SL2", 1LL << 32, 1, kGuardHeld, 1}),
    [](const auto& info) {
      return std::string(Name(info.param.Holder)) + "Holds" +
             (info.param.Offset == 0 ? "Header" : "RunGuard") + "For" + Name(info.param.Runner);
    });

struct CopiesCase {
  Host First;
  Host Second;
};
void PrintTo(const CopiesCase& c, std::ostream* os) { *os << Name(c.First) << "Then" << Name(c.Second); }

class CopiesTest : public MixedHosts, public ::testing::WithParamInterface<CopiesCase> {};

// Two copies with -P on one multinode board with real waits, one per
// host. The first is made to wait for the user file's header (a node
// holds it); while it waits, holding the run guard, the second starts and
// is refused at once. Then the node lets go and the first runs whole:
// exactly one run's files.
TEST_P(CopiesTest, TheSecondHostsCopyIsRefusedWhileTheFirstRuns) {
  Board b;
  GenerateOptions generate;
  generate.DuplicateAliasPercent = 20;
  Bytes user = b.Write(GenerateBoard(1500, 7, generate), 2, 1);
  ExpectedRun once = ModelRun(user, true);
  RunningProcess node;
  ASSERT_TRUE(Hold(Host::Posix, b.User(), 0, 12, node));
  RunningProcess first = StartProcess(ALIASIDX_BIN, {"-P"}, On(b, GetParam().First));
  // Asked without taking the byte: a probe that took it, however briefly,
  // could refuse the first copy its guard.
  bool guarded = false;
  for (int i = 0; i < 600 && !guarded; ++i) {
    guarded = RunProcess(LOCK_HOLDER_BIN, {b.User(), std::to_string(1LL << 32), "1", "query"}).ExitCode == 1;
    if (!guarded) usleep(50000);
  }
  if (!guarded) {
    FinishProcess(node, SIGTERM);
    ProcessResult r = FinishProcess(first);
    std::string tail = r.Output.size() > 300 ? r.Output.substr(r.Output.size() - 300) : r.Output;
    FAIL() << "the first copy never took the run guard: exit " << r.ExitCode << ", its output ends: " << tail;
  }
  ProcessResult second = RunProcess(ALIASIDX_BIN, {"-P"}, On(b, GetParam().Second));
  FinishProcess(node, SIGTERM);
  ProcessResult whole = FinishProcess(first);
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_EQ(second.Output, CrLf(Join(PreambleLines(true), kGuardHeld)));
  EXPECT_EQ(whole.ExitCode, 0);
  EXPECT_EQ(whole.Output, CrLf(Join(PreambleLines(true), once.Lines)));
  EXPECT_EQ(ReadFileBytes(b.Alias()), once.Alias);
  EXPECT_EQ(ReadFileBytes(b.User()), once.User);
}

INSTANTIATE_TEST_SUITE_P(Hosts, CopiesTest,
                         ::testing::Values(CopiesCase{Host::Windows, Host::Posix},
                                           CopiesCase{Host::Posix, Host::Windows},
                                           CopiesCase{Host::Windows, Host::Windows}),
                         [](const auto& info) {
                           return std::string(Name(info.param.First)) + "Then" + Name(info.param.Second);
                         });

}  // namespace
