// A disk that fails: each write, commit, close, cut and size query that a
// whole run makes on USER.SL2 and ALIAS.SL2 is made to fail in turn, one
// per run, as SQLite's I/O error tests fail the Nth call. Every such road
// ends with its report and a non-zero exit code, never the summary (only a
// close of a file the run has not written may fail unseen: nothing of the
// run's work depends on it), USER.SL2 changes only by the purges a whole
// run makes, and the next run on a healthy disk builds the index whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "tests/app/alias_model.h"
#include "tests/reliability/verdicts.h"
#include "tests/support/expected_lines.h"
#include "tests/support/sim_run.h"

namespace {

using simfiles::Kind;

// The run's calls, written by the child at its very end: "kind name".
void WriteCalls() {
  std::ofstream out("calls.txt");
  for (const simfiles::Call& c : simfiles::Calls()) out << int(c.What) << ' ' << c.Name << '\n';
}

struct Injection {
  Kind What;
  DosCode Answer;
};
const Injection kInjections[] = {
    {Kind::Write, DosWriteFault},     {Kind::Commit, DosWriteFault}, {Kind::Close, DosWriteFault},
    {Kind::Truncate, DosWriteFault},  {Kind::Size, DosGeneralFailure}, {Kind::Create, DosAccessDenied},
};

struct FaultBoard {
  const char* Label;
  int16_t Nodes;
  bool OldIndex;
};
void PrintTo(const FaultBoard& b, std::ostream* os) { *os << b.Label; }

class InjectedFaultTest : public ::testing::TestWithParam<FaultBoard> {};

TEST_P(InjectedFaultTest, EveryFailureEndsTheRunWithItsReport) {
  const FaultBoard& board = GetParam();
  Board b;
  b.Config(board.Nodes);
  ASSERT_TRUE(WriteUserFile(b.User(), SampleBoard()).Written);
  const Bytes user = ReadFileBytes(b.User());
  const ExpectedRun whole = ModelRun(user, true);
  const Bytes old = ModelRun(user, false).Alias;
  auto fresh = [&] { b.Put(user, board.OldIndex ? &old : nullptr); };

  fresh();
  ChildResult clean = RunOnSimulatedPlatform(b, true, [] {}, WriteCalls);
  ASSERT_EQ(clean.ExitCode, 0) << clean.Output;
  // How many calls of each kind each file met, and which close was its last.
  std::map<std::pair<int, std::string>, int> counts;
  {
    std::ifstream in(b.dir / "calls.txt");
    int kind;
    std::string name;
    while (in >> kind && std::getline(in >> std::ws, name)) ++counts[{kind, name}];
  }

  std::map<std::string, std::set<std::string>> roads;  // "kind file" -> "exit: last line"
  int runs = 0;
  for (const Injection& injection : kInjections) {
    for (const char* file : {"USER.SL2", "ALIAS.SL2"}) {
      int n = counts[{int(injection.What), file}];
      for (int i = 0; i < n; ++i) {
        std::string what = std::string(simfiles::KindName(injection.What)) + " " + std::to_string(i + 1) + " of " +
                           std::to_string(n) + " on " + file;
        SCOPED_TRACE(what);
        fresh();
        ChildResult r = RunOnSimulatedPlatform(b, true, [&] { simfiles::Add({injection.What, file, injection.Answer, 1, 0, i}); });
        ++runs;
        Bytes after = ReadFileBytes(b.User());
        EXPECT_EQ(ChangedOnlyByPurges(user, after, whole.User), "");
        // Only a close that nothing the run did depended on may fail
        // unseen: one before the last (USER.SL2's check before the
        // create), or USER.SL2's last when no purge wrote to it.
        bool written = std::string(file) == "ALIAS.SL2" || whole.User != user;
        bool mayPass = injection.What == Kind::Close && !(i == n - 1 && written);
        if (Summarised(r.Output)) {
          EXPECT_TRUE(mayPass) << r.Output;
          EXPECT_EQ(r.ExitCode, 0);
          EXPECT_EQ(ReadFileBytes(b.Alias()), whole.Alias);
          EXPECT_EQ(after, whole.User);
        } else {
          EXPECT_NE(r.ExitCode, 0) << r.Output;
          EXPECT_FALSE(LastLine(r.Output).empty());
          // Every stop puts back what was there before the run: the old
          // index byte for byte, or none (the empty index once the create
          // made one). Only ALIAS.SL2's own last close, once the index is
          // built and committed, leaves no handle to put it back through.
          bool lastIndexClose = injection.What == Kind::Close && std::string(file) == "ALIAS.SL2" && i == n - 1;
          if (lastIndexClose) {
            EXPECT_EQ(ReadFileBytes(b.Alias()), whole.Alias);
          } else if (board.OldIndex) {
            EXPECT_EQ(ReadFileBytes(b.Alias()), old) << "the old index was not put back";
          } else if (FileExists(b.Alias())) {
            EXPECT_EQ(ReadFileBytes(b.Alias()), FreshAliasFile()) << "not the empty index";
          }
        }
        std::string road = Summarised(r.Output) ? "0: the summary" : std::to_string(r.ExitCode) + ": " + LastLine(r.Output);
        if (road.find("Runtime error") != std::string::npos) road = road.substr(0, road.find(" at "));
        roads[std::string(simfiles::KindName(injection.What)) + " " + file].insert(road);
        // The next run, on a healthy disk, builds the whole index.
        ChildResult next = RunOnSimulatedPlatform(b, true);
        ExpectedRun want = ModelRun(after, true);
        EXPECT_EQ(next.ExitCode, 0) << next.Output;
        EXPECT_EQ(ReadFileBytes(b.Alias()), want.Alias);
        EXPECT_EQ(ReadFileBytes(b.User()), want.User);
      }
    }
  }
  // The table of calls and roads, for the record.
  std::ostringstream table;
  for (const auto& [call, seen] : roads) {
    table << "  " << call << ":";
    for (const std::string& road : seen) table << " [" << road << "]";
    table << "\n";
  }
  std::cout << board.Label << ": " << runs << " runs\n" << table.str();
  EXPECT_GT(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, InjectedFaultTest,
                         ::testing::Values(FaultBoard{"SingleNode", 1, false}, FaultBoard{"Multinode", 2, false},
                                           FaultBoard{"SingleNodeOverAnOldIndex", 1, true},
                                           FaultBoard{"MultinodeOverAnOldIndex", 2, true}),
                         [](const auto& info) { return std::string(info.param.Label); });

// Standard output lost right after the run's first purge reached USER.SL2
// (its disk full from then on): that purge's line is lost with it, no
// later purge is made, the index is built all the same, and the run ends
// with exit code 3 and says so, naming the one purge line lost.
TEST(LostOutput, AfterThePurgeOfItsLineMakesNoMore) {
  Board b;
  b.Config(2);
  ASSERT_TRUE(WriteUserFile(b.User(), SampleBoard()).Written);
  const Bytes user = ReadFileBytes(b.User());
  const ExpectedRun whole = ModelRun(user, true);
  ChildResult r = RunOnSimulatedPlatform(b, true, [] {
    simfiles::After(
        [](const simfiles::Call& c) { return c.What == Kind::Write && c.Name == "USER.SL2"; },
        [] {
          int full = open("/dev/full", O_WRONLY);
          int errors = open("errors.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (full < 0 || errors < 0 || dup2(full, 1) < 0 || dup2(errors, 2) < 0) std::abort();
        });
  });
  EXPECT_EQ(r.ExitCode, 3);
  Bytes errors = ReadFileBytes(b.dir / "errors.txt");
  EXPECT_EQ(std::string(errors.begin(), errors.end()),
            "aliasidx: standard output: No space left on device; the index was built, 1 purge line was not "
            "written, no purge was made after the first\n");
  // Only the first of the whole run's purges is in USER.SL2.
  size_t first = 0;
  while (first < user.size() && user[first] == whole.User[first]) ++first;
  ASSERT_LT(first, user.size());
  Bytes once = user;
  once[first] = 0;
  EXPECT_EQ(ReadFileBytes(b.User()), once);
  EXPECT_EQ(ReadFileBytes(b.Alias()), ModelRun(user, false).Alias);
}

}  // namespace
