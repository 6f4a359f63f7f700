// The run's long options through the real program on real boards:
// --quiet and --dry-run against a real run of the same board (its lines
// filtered as the option says, its files, or none changed at all: bytes
// and times), a dry run on a board it may only read, the run guard a dry
// run shares; and a long run's progress on a terminal.
#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/app/alias_model.h"
#include "tests/support/board.h"
#include "tests/support/directory_state.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {

constexpr long kRunGuardOffset = 1L << 32;
constexpr int kNobody = 65534;

// A run's lines after its preamble, as the options print them: quiet,
// only the rejected aliases' lines (and their purge lines) and the
// summary; a dry run's purge lines say what would be done.
Lines AsTheOptionsPrint(const Lines& runLines, bool quiet, bool dryRun) {
  Lines out;
  const std::string rejected = "* NOT ADDED *";
  for (const std::string& line : runLines) {
    bool entered = line.rfind("Name: ", 0) == 0 &&
                   (line.size() < rejected.size() || line.compare(line.size() - rejected.size(), rejected.size(), rejected) != 0);
    if (quiet && entered) continue;
    out.push_back(dryRun && line == " - purged from user file" ? " - would be purged from user file" : line);
  }
  return out;
}

// ---- The options against a real run of the same board -----------------------

struct BoardCase {
  const char* Label;
  std::vector<BoardUser> Users;
  int16_t Nodes;
  bool OldIndex;  // an earlier night's ALIAS.SL2 (of another board), else none
};
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.Label; }

struct OptionCase {
  const char* Label;
  std::vector<std::string> Args;  // -P or /P in any place among the options
  bool Purge, Quiet, DryRun;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.Label; }

const BoardCase kBoards[] = {
    {"Sample", SampleBoard(), 1, false},
    {"SampleMultinode", SampleBoard(), 2, false},
    {"ThousandsOverAnOldIndex", GenerateBoard(3000, 77), 1, true},
    {"ThousandsMultinodeOverAnOldIndex", GenerateBoard(3000, 78), 2, true},
};

const OptionCase kOptions[] = {
    {"Quiet", {"--quiet"}, false, true, false},
    {"QuietPurge", {"--quiet", "-P"}, true, true, false},
    {"SlashPurgeQuiet", {"/P", "--quiet"}, true, true, false},
    {"DryRun", {"--dry-run"}, false, false, true},
    {"DryRunSlashPurge", {"--dry-run", "/P"}, true, false, true},
    {"PurgeDryRunQuiet", {"-P", "--dry-run", "--quiet"}, true, true, true},
};

class OptionRunTest : public ::testing::TestWithParam<std::tuple<BoardCase, OptionCase>> {};

// Two copies of one board: a real run (with -P where the options have it)
// on the first, the options on the second. Quiet, the files end as the
// real run's; a dry run's board is left as it was, an absent ALIAS.SL2
// absent.
TEST_P(OptionRunTest, PrintsAndLeavesWhatTheOptionsSay) {
  const auto& [board, option] = GetParam();
  Board real, asked;
  Bytes user = real.Write(board.Users, board.Nodes);
  asked.Write(board.Users, board.Nodes);
  ASSERT_GT(ModelRun(user, false).Rejected, 0);
  if (board.OldIndex) {
    TempDir other;
    ASSERT_TRUE(WriteUserFile(other / "USER.SL2", SampleBoard()).Written);
    Bytes old = ModelRun(ReadFileBytes(other / "USER.SL2"), false).Alias;
    WriteFileBytes(real.Alias(), old);
    WriteFileBytes(asked.Alias(), old);
  }
  ProcessResult want = RunProcess(ALIASIDX_BIN, option.Purge ? Lines{"-P"} : Lines{}, real.Here());
  ASSERT_EQ(want.ExitCode, 0) << want.Output;
  Lines wantLines = SplitLines(want.Output);
  Lines preamble = PreambleLines(option.Purge);
  ASSERT_GT(wantLines.size(), preamble.size());
  ASSERT_EQ(Lines(wantLines.begin(), wantLines.begin() + static_cast<long>(preamble.size())), preamble);
  Lines runLines(wantLines.begin() + static_cast<long>(preamble.size()), wantLines.end());

  std::string before = DirectoryState(asked.dir.Path);
  ProcessResult got = RunProcess(ALIASIDX_BIN, option.Args, asked.Here());
  EXPECT_EQ(got.ExitCode, 0);
  EXPECT_EQ(got.Errors, "");
  EXPECT_EQ(got.Output,
            CrLf(Join(PreambleLines(option.Purge, option.DryRun), AsTheOptionsPrint(runLines, option.Quiet, option.DryRun))));
  if (option.DryRun) {
    EXPECT_EQ(DirectoryState(asked.dir.Path), before);
    EXPECT_EQ(FileExists(asked.Alias()), board.OldIndex);
  } else {
    EXPECT_EQ(ReadFileBytes(asked.User()), ReadFileBytes(real.User()));
    EXPECT_EQ(ReadFileBytes(asked.Alias()), ReadFileBytes(real.Alias()));
  }
}

INSTANTIATE_TEST_SUITE_P(Options, OptionRunTest,
                         ::testing::Combine(::testing::ValuesIn(kBoards), ::testing::ValuesIn(kOptions)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) + std::get<1>(info.param).Label;
                         });

// ---- A dry run needs read access only ----------------------------------------

struct ReadOnlyCase {
  const char* Label;
  bool AsNobody;  // the board is root's, 0644 in 0755, and nobody runs
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.Label; }

// A multinode board (its locks taken through handles open for reading)
// that the runner may read and not write: files and directory without any
// write bit, or another user's board. A real run refuses there; a dry run
// goes through and shows what a run would do, changing nothing.
class ReadOnlyBoardTest : public ::testing::TestWithParam<std::tuple<ReadOnlyCase, bool>> {};

TEST_P(ReadOnlyBoardTest, IsReadByADryRun) {
  const auto& [c, oldIndex] = GetParam();
  if (c.AsNobody && geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  if (c.AsNobody && UnderWindows()) GTEST_SKIP() << "another user id: POSIX only";
  Board b;
  Bytes user = b.Write(SampleBoard(), 2);
  if (oldIndex) WriteFileBytes(b.Alias(), ModelRun(user, false).Alias);
  std::vector<std::string> files = {b.dir / "CONFIG.SL2", b.User()};
  if (oldIndex) files.push_back(b.Alias());
  for (const std::string& f : files) ASSERT_EQ(chmod(f.c_str(), c.AsNobody ? 0644 : 0444), 0);
  ASSERT_EQ(chmod(b.dir.Path.c_str(), c.AsNobody ? 0755 : 0555), 0);
  std::string program = ALIASIDX_BIN;
  TempDir programs;  // a copy of the program the other user can reach
  ProcessOptions o = b.Here();
  if (c.AsNobody) {
    std::string why;
    program = CopyRunnableBy(ALIASIDX_BIN, programs.Path, kNobody, why);
    if (program.empty()) GTEST_SKIP() << why;
    o.RunAs = kNobody;
    if (RunProcess("/bin/sh", {"-c", "cd \"$0\" && test -r USER.SL2", b.dir.Path}, o).ExitCode != 0)
      GTEST_SKIP() << "user nobody cannot reach " << b.dir.Path;
  }
  std::string before = DirectoryState(b.dir.Path);
  ProcessResult real = RunProcess(program, {"-P"}, o);
  EXPECT_EQ(real.ExitCode, 1) << real.Output;
  ProcessResult dry = RunProcess(program, {"--dry-run", "-P"}, o);
  EXPECT_EQ(dry.ExitCode, 0) << dry.Errors;
  EXPECT_EQ(dry.Output, CrLf(Join(PreambleLines(true, true), AsTheOptionsPrint(ModelRun(user, true).Lines, false, true))));
  EXPECT_EQ(dry.Errors, "");
  EXPECT_EQ(DirectoryState(b.dir.Path), before);
}

INSTANTIATE_TEST_SUITE_P(DryRun, ReadOnlyBoardTest,
                         ::testing::Combine(::testing::Values(ReadOnlyCase{"NoWriteBits", false},
                                                              ReadOnlyCase{"AnotherUsersBoard", true}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) +
                                  (std::get<1>(info.param) ? "OverAnOldIndex" : "NoIndexBefore");
                         });

// Another dry run holds the run guard (a shared lock, the only kind a
// handle open for reading takes on POSIX): a second dry run shares it and
// goes through, while a real run is refused as beside any other copy.
TEST(DryRunTest, SharesTheRunGuardWithAnotherDryRunAlone) {
  if (UnderWindows()) GTEST_SKIP() << "the Windows program takes its guard exclusive";
  Board b;
  Bytes user = b.Write(SampleBoard());
  RunningProcess holder =
      StartProcess(LOCK_HOLDER_BIN, {b.User(), std::to_string(kRunGuardOffset), "1", "shared"});
  ASSERT_TRUE(WaitForLine(holder, "locked"));
  ProcessResult dry = RunProcess(ALIASIDX_BIN, {"--dry-run"}, b.Here());
  ProcessResult real = RunProcess(ALIASIDX_BIN, {}, b.Here());
  FinishProcess(holder, SIGTERM);
  EXPECT_EQ(dry.ExitCode, 0);
  EXPECT_EQ(LastLine(dry.Output), ModelRun(user, false).Lines.back());
  EXPECT_EQ(real.ExitCode, 1);
  EXPECT_EQ(LastLine(real.Output), "Could not create ALIAS.SL2");
  EXPECT_NE(real.Errors.find("another copy of aliasidx is running on this board"), std::string::npos) << real.Errors;
  EXPECT_FALSE(FileExists(b.Alias()));
}

// ---- Progress on a terminal ----------------------------------------------------

// What a terminal shows of `raw`: the lines ended there, and the line the
// cursor stands on at the end. A carriage return puts the cursor at the
// line's start, and what follows writes over what stood there.
struct Screen {
  Lines Ended;
  std::string Last;
};
Screen Show(const std::string& raw) {
  Screen s;
  size_t cursor = 0;
  for (char ch : raw) {
    if (ch == '\r') {
      cursor = 0;
    } else if (ch == '\n') {
      s.Ended.push_back(s.Last);
      s.Last.clear();
      cursor = 0;
    } else {
      if (cursor < s.Last.size()) {
        s.Last[cursor] = ch;
      } else {
        s.Last += ch;
      }
      ++cursor;
    }
  }
  return s;
}

enum class Watch { ErrorsOnATerminal, BothOnATerminal, NoTerminal };

struct ProgressCase {
  const char* Label;
  std::vector<std::string> Args;
  Watch Where;
  bool Purge, Quiet, DryRun;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.Label; }

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

// A multinode board of 800 users (four batches) whose read other programs
// slow down: one holds the first record of the second batch locked for a
// second, another the first of the third batch for some 3.5 seconds, so
// the run waits long enough there for its notice (the DOS clock: real
// waits). With standard error on a terminal and standard output elsewhere,
// the run's progress is shown there, written over in place, blanked out
// before the notice and at the end; with both on the terminal, or neither,
// no byte of it.
TEST_P(ProgressTest, IsShownOnlyWhereAnOperatorWatchesALog) {
  const ProgressCase& c = GetParam();
  if (UnderWindows() && c.Where == Watch::NoTerminal) GTEST_SKIP() << "locks over transfers: Windows refuses them";
  Board b;
  Bytes user = b.Write(GenerateBoard(800, 91), 2, 1);
  auto holdRecord = [&](int32_t record) {
    return StartProcess(LOCK_HOLDER_BIN, {b.User(), std::to_string(268 + (record - 1) * 256), "256"});
  };
  RunningProcess second = holdRecord(256), third = holdRecord(511);
  ASSERT_TRUE(WaitForLine(second, "locked"));
  ASSERT_TRUE(WaitForLine(third, "locked"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    FinishProcess(second, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    FinishProcess(third, SIGTERM);
  });
  TerminalRun r;
  if (c.Where == Watch::NoTerminal) {
    ProcessResult p = RunProcess(ALIASIDX_BIN, c.Args, b.Here());
    r.ExitCode = p.ExitCode;
    r.Output = p.Output;
    r.Raw = p.Errors;
  } else {
    r = RunWithErrorsOnATerminal(b.dir.Path, c.Args, c.Where == Watch::BothOnATerminal);
  }
  release.join();
  EXPECT_EQ(r.ExitCode, 0) << r.Raw;
  Lines want = Join(PreambleLines(c.Purge, c.DryRun), AsTheOptionsPrint(ModelRun(user, c.Purge).Lines, c.Quiet, c.DryRun));
  bool progress = r.Raw.find(" users read (") != std::string::npos;
  const std::string notice =
      "aliasidx: " + b.User() + ": another node holds a lock over the bytes the run reads or writes; waiting up to a "
      "minute more";
  Screen screen = Show(r.Raw);
  switch (c.Where) {
    case Watch::ErrorsOnATerminal:
      EXPECT_EQ(r.Output, CrLf(want));
      EXPECT_TRUE(progress) << r.Raw;
      // Only the notices stand on the terminal, whole, and the progress
      // line is gone at the end.
      EXPECT_FALSE(screen.Ended.empty()) << r.Raw;
      for (const std::string& line : screen.Ended) EXPECT_EQ(line, notice) << r.Raw;
      EXPECT_EQ(screen.Last.find_first_not_of(' '), std::string::npos) << r.Raw;
      break;
    case Watch::BothOnATerminal:
      EXPECT_FALSE(progress) << r.Raw;
      EXPECT_EQ(r.Raw.find("aliases tested"), std::string::npos);
      EXPECT_NE(std::find(screen.Ended.begin(), screen.Ended.end(), want.back()), screen.Ended.end()) << r.Raw;
      break;
    case Watch::NoTerminal:
      EXPECT_EQ(r.Output, CrLf(want));
      EXPECT_EQ(r.Raw, "");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ProgressTest,
    ::testing::Values(ProgressCase{"ErrorsOnATerminal", {}, Watch::ErrorsOnATerminal, false, false, false},
                      ProgressCase{"QuietDryRunPurge", {"--quiet", "--dry-run", "-P"}, Watch::ErrorsOnATerminal, true,
                                   true, true},
                      ProgressCase{"BothOnATerminal", {}, Watch::BothOnATerminal, false, false, false},
                      ProgressCase{"ErrorsIntoAPipe", {"--quiet"}, Watch::NoTerminal, false, true, false}),
    [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
