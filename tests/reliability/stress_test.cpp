// Real concurrent nodes: several node processes (node_process, built on the
// program's own record-file and tree layers) add users to USER.SL2 and
// aliases to ALIAS.SL2 under the header locks, with short random pauses,
// and read both files between their locks, while aliasidx -P runs on the
// same multinode board. Afterwards:
// - both files pass the checker;
// - every user a node committed is in USER.SL2, whole, and found through
//   the name tree; the board's own users are as before, or purged exactly
//   as one whole run purges them;
// - aliasidx ended by one of its roads (the summary, also when a node
//   entered aliases between its create and its lock: it builds the index
//   from USER.SL2 as read under both locks; "Could not create ALIAS.SL2" while a node held
//   the new file's header; a LOCK report, with "Could not open user file"
//   when it came from an open), with exit code 0;
// - after a summary, its counts and alias lines are those of the board as
//   it found it: the board's own lines as in a run without nodes, plus the
//   node users committed before it took the lock (the first ones by the
//   order of lock grants), and ALIAS.SL2 holds every alias a node entered;
// - on the other roads, which end before the run's one write, the old
//   index is untouched: the board's aliases and every alias a node
//   entered are all there.
//
// CI runs a few seeds on small boards. ALIASIDX_STRESS_RUNS=N runs a
// longer campaign of N runs with sizes and pauses drawn from the seed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"
#include "tools/record_check.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NodeUser {
  int64_t At = 0;
  int32_t Record = 0;
  std::string Name, Alias;
};

struct NodeAlias {
  int64_t At = 0;
  int32_t Record = 0;  // 0: the tree already held it for this user
  std::string Alias, Name;
};

struct NodeLog {
  std::vector<NodeUser> Users;
  std::vector<NodeAlias> Aliases;
  std::vector<std::string> Trouble;  // lost, clash, failed lines
  std::map<std::string, long> End;   // figures of the end line
  bool Ended = false;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "user t record name|alias", "alias t record alias|name", "end k=v ...".
NodeLog ParseLog(const std::string& text) {
  NodeLog log;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "user" || kind == "alias") {
      int64_t at = 0;
      int32_t record = 0;
      words >> at >> record;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      size_t bar = rest.find('|');
      std::string first = rest.substr(0, bar), second = bar == std::string::npos ? "" : rest.substr(bar + 1);
      if (kind == "user")
        log.Users.push_back({at, record, first, second});
      else
        log.Aliases.push_back({at, record, first, second});
    } else if (kind == "end") {
      log.Ended = true;
      std::string kv;
      while (words >> kv) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) log.End[kv.substr(0, eq)] = std::atol(kv.c_str() + eq + 1);
      }
    } else if (kind == "lost" || kind == "clash" || kind == "failed") {
      log.Trouble.push_back(line);
    }
  }
  return log;
}

size_t CountUsers(const std::string& path) {
  std::string text = ReadText(path);
  size_t n = 0;
  for (size_t at = 0; (at = text.find("user ", at)) != std::string::npos; at += 5)
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

// The record with that key, found from Root through the links; 0 when not.
int32_t TreeFind(const RecordFileImage& f, uint32_t keyAt, const std::string& key) {
  int32_t current = f.Root;
  for (size_t steps = 0; current > 0 && current <= static_cast<int32_t>(f.Records.size()) &&
                         steps <= f.Records.size();
       ++steps) {
    const std::vector<uint8_t>& r = f.Records[static_cast<size_t>(current - 1)];
    int c = CompareText(key, RecordText(r, keyAt));
    if (c == 0) return current;
    current = c < 0 ? RecordLessLink(r) : RecordGreaterLink(r);
  }
  return 0;
}

// Every (alias, name) pair in the alias tree.
std::set<std::pair<std::string, std::string>> AliasPairs(const RecordFileImage& f) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::vector<int32_t> todo{f.Root};
  std::set<int32_t> seen;
  while (!todo.empty()) {
    int32_t n = todo.back();
    todo.pop_back();
    if (n <= 0 || n > static_cast<int32_t>(f.Records.size()) || !seen.insert(n).second) continue;
    const std::vector<uint8_t>& r = f.Records[static_cast<size_t>(n - 1)];
    pairs.insert({RecordAlias(r), RecordName(r)});
    todo.push_back(RecordLessLink(r));
    todo.push_back(RecordGreaterLink(r));
  }
  return pairs;
}

std::string Pad(const std::string& text) { return text + std::string(26 - std::min<size_t>(26, text.size()), ' '); }
std::string AliasLine(const std::string& name, const std::string& alias) {
  return "Name: " + Pad(name) + "Alias: " + Pad(alias);
}

struct Summary {
  bool Present = false;
  long Users = 0, Aliases = 0, Duplicates = 0;
  std::vector<std::string> AliasLines;  // lines beginning "Name: ", in order
};

Summary ParseSummary(const std::string& output) {
  Summary s;
  std::vector<std::string> lines = SplitLines(output);
  for (const std::string& l : lines)
    if (l.rfind("Name: ", 0) == 0) s.AliasLines.push_back(l);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string users = " users processed", aliases = " aliases found";
    if (lines[i].size() > users.size() && lines[i].compare(lines[i].size() - users.size(), users.size(), users) == 0 &&
        lines[i + 1].size() > aliases.size() &&
        lines[i + 1].compare(lines[i + 1].size() - aliases.size(), aliases.size(), aliases) == 0) {
      s.Present = true;
      s.Users = std::atol(lines[i].c_str());
      s.Aliases = std::atol(lines[i + 1].c_str());
      const std::string duplicates = " duplicate aliases!";
      if (i + 2 < lines.size() && lines[i + 2].size() > duplicates.size() &&
          lines[i + 2].compare(lines[i + 2].size() - duplicates.size(), duplicates.size(), duplicates) == 0)
        s.Duplicates = std::atol(lines[i + 2].c_str());
    }
  }
  return s;
}

struct StressCase {
  uint64_t Seed = 1;
  int Users = 300;
  int Nodes = 3;
  uint8_t Timer = 2;  // aliasidx's clock, from CONFIG.SL2
  int PauseMs = 40;   // the nodes' longest pause between operations
  int HoldMs = 0;     // the longest time a node keeps a lock after its update
  bool Purge = true;
};

std::string Describe(const StressCase& c) {
  return "seed " + std::to_string(c.Seed) + ", " + std::to_string(c.Users) + " users, " + std::to_string(c.Nodes) +
         " nodes, timer " + std::to_string(c.Timer) + ", pause " + std::to_string(c.PauseMs) + " ms, hold " +
         std::to_string(c.HoldMs) + " ms" +
         (c.Purge ? ", -P" : "");
}

struct StressFigures {
  std::string Road;
  long Ops = 0, Users = 0, Aliases = 0, Reads = 0, Refused = 0, Skipped = 0, AliasesLost = 0;
  long UsersSeen = 0;  // node users that the run found in USER.SL2
  double RunSeconds = 0;   // aliasidx's run
  double WholeSeconds = 0; // the whole case, board to checks
};

std::string RoadOf(const std::string& output, const Summary& summary) {
  if (summary.Present) return "summary";
  std::string last = LastLine(output);
  if (last == "Could not create ALIAS.SL2") return last;
  if (last.rfind("LOCK Error 33 on file ", 0) == 0) return "LOCK Error 33 on file " + last.substr(22);
  std::vector<std::string> lines = SplitLines(output);
  if (last == "Could not open user file" && lines.size() >= 2 &&
      lines[lines.size() - 2].rfind("LOCK Error 33 on file ", 0) == 0)
    return "LOCK Error 33, then " + last;
  return "";
}

class StressTest : public ::testing::Test {
 protected:
  // One run: the board, its index, the nodes, aliasidx in the middle of
  // them; then every check. The figures go back for the campaign.
  StressFigures Run(const StressCase& c) {
    SCOPED_TRACE(Describe(c));
    StressFigures figures;
    Clock::time_point begun = Clock::now();
    TempDir dir;
    ConfigFields config;
    config.NodeTotal = static_cast<int16_t>(c.Nodes + 1);
    config.TimerMethod = c.Timer;
    EXPECT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
    std::vector<BoardUser> board = GenerateBoard(c.Users, c.Seed);
    EXPECT_TRUE(WriteUserFile(dir / "USER.SL2", board).Written);
    ProcessOptions here;
    here.WorkingDirectory = dir.Path;
    here.TimeoutSeconds = 120;
    // The board's index as a run without -P leaves it.
    ProcessResult first = RunProcess(ALIASIDX_BIN, {}, here);
    EXPECT_EQ(first.ExitCode, 0) << first.Output;
    const Bytes original = ReadFileBytes(dir / "USER.SL2");

    // What one whole run on the board alone prints and leaves.
    TempDir alone;
    WriteFileBytes(alone / "CONFIG.SL2", ReadFileBytes(dir / "CONFIG.SL2"));
    WriteFileBytes(alone / "USER.SL2", original);
    ProcessOptions there = here;
    there.WorkingDirectory = alone.Path;
    std::vector<std::string> runArgs;
    if (c.Purge) runArgs.push_back("-P");
    ProcessResult baseline = RunProcess(ALIASIDX_BIN, runArgs, there);
    Summary base = ParseSummary(baseline.Output);
    EXPECT_TRUE(base.Present) << baseline.Output;
    const Bytes wholeRun = ReadFileBytes(alone / "USER.SL2");
    const auto boardPairs = AliasPairs(ReadRecordFileImage(alone / "ALIAS.SL2"));

    // The nodes, then aliasidx once each node has committed a user, then
    // a few more users after it has ended.
    std::vector<RunningProcess> nodes;
    auto logOf = [&](int i) { return dir / ("node" + std::to_string(i) + ".log"); };
    auto errOf = [&](int i) { return dir / ("node" + std::to_string(i) + ".err"); };
    for (int i = 1; i <= c.Nodes; ++i)
      nodes.push_back(StartProcess(NODE_BIN,
                                   {"node=" + std::to_string(i), "seed=" + std::to_string(c.Seed),
                                    "log=" + logOf(i), "stop=" + (dir / "stop"), "err=" + errOf(i),
                                    "pause=" + std::to_string(c.PauseMs), "hold=" + std::to_string(c.HoldMs), "seconds=90"},
                                   here));
    // Users committed by each node so far.
    auto committed = [&]() {
      std::vector<size_t> n;
      for (int i = 1; i <= c.Nodes; ++i) n.push_back(CountUsers(logOf(i)));
      return n;
    };
    auto waitFor = [&](auto done) {
      Clock::time_point until = Clock::now() + std::chrono::seconds(30);
      while (!done(committed())) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    };
    EXPECT_TRUE(waitFor([](const std::vector<size_t>& n) { return *std::min_element(n.begin(), n.end()) >= 1; }))
        << "a node committed nothing";
    // Not at once: a node that has just written a user is entering its
    // alias, and every run would meet it at ALIAS.SL2.
    std::mt19937_64 rng(c.Seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<uint64_t>(3 * c.PauseMs + c.HoldMs + 1)));
    Clock::time_point started = Clock::now();
    ProcessResult run = RunProcess(ALIASIDX_BIN, runArgs, here);
    figures.RunSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<size_t> atEnd = committed();
    size_t goal = std::accumulate(atEnd.begin(), atEnd.end(), size_t{0}) + static_cast<size_t>(2 * c.Nodes);
    EXPECT_TRUE(waitFor([&](const std::vector<size_t>& n) { return std::accumulate(n.begin(), n.end(), size_t{0}) >= goal; }))
        << "the nodes stopped committing users after the run";
    WriteFileBytes(dir / "stop", {});

    std::vector<NodeUser> users;
    std::vector<NodeAlias> aliases;
    for (int i = 1; i <= c.Nodes; ++i) {
      ProcessResult r = FinishProcess(nodes[static_cast<size_t>(i - 1)]);
      EXPECT_EQ(r.ExitCode, 0) << "node " << i << " signal " << r.Signal << "\n" << r.Output << ReadText(errOf(i));
      EXPECT_EQ(ReadText(errOf(i)), "") << "node " << i;
      NodeLog log = ParseLog(ReadText(logOf(i)));
      EXPECT_TRUE(log.Ended) << "node " << i;
      EXPECT_TRUE(log.Trouble.empty()) << "node " << i << ": " << log.Trouble.front();
      figures.Ops += log.End["ops"];
      figures.Reads += log.End["reads"];
      figures.Refused += log.End["refused"];
      figures.Skipped += log.End["skipped"];
      users.insert(users.end(), log.Users.begin(), log.Users.end());
      aliases.insert(aliases.end(), log.Aliases.begin(), log.Aliases.end());
    }
    figures.Users = static_cast<long>(users.size());
    figures.Aliases = static_cast<long>(aliases.size());

    // Both files sound.
    const Bytes userBytes = ReadFileBytes(dir / "USER.SL2");
    const Bytes aliasBytes = ReadFileBytes(dir / "ALIAS.SL2");
    RecordCheck userCheck = CheckRecordFile(userBytes, userBytes.size(), kCheckNameKey);
    RecordCheck aliasCheck = CheckRecordFile(aliasBytes, aliasBytes.size(), kCheckAliasKey);
    EXPECT_TRUE(userCheck.Sound()) << (userCheck.Lines.empty() ? "" : userCheck.Lines.front());
    EXPECT_TRUE(aliasCheck.Sound()) << (aliasCheck.Lines.empty() ? "" : aliasCheck.Lines.front());

    // aliasidx by one of its roads.
    Summary summary = ParseSummary(run.Output);
    figures.Road = RoadOf(run.Output, summary);
    // Built: 0; refused, nothing built: 1.
    EXPECT_EQ(run.ExitCode, summary.Present ? 0 : 1) << run.Output;
    // A refusal says why in one line; a built index, nothing (nor a
    // sanitizer's report).
    if (run.ExitCode == 0) {
      EXPECT_EQ(run.Errors, "");
    } else {
      EXPECT_EQ(run.Errors.rfind("aliasidx: ", 0), 0u) << run.Errors;
      EXPECT_EQ(run.Errors.find('\n'), run.Errors.size() - 1) << run.Errors;
    }
    EXPECT_NE(figures.Road, "") << run.Output;

    // Every node user whole and in the name tree; no record given twice.
    const RecordFileImage userImage = ReadRecordFileImage(dir / "USER.SL2");
    std::set<int32_t> records;
    for (const NodeUser& u : users) {
      EXPECT_TRUE(records.insert(u.Record).second) << "record " << u.Record << " given twice";
      if (u.Record < 1 || u.Record > static_cast<int32_t>(userImage.Records.size())) {
        ADD_FAILURE() << u.Name << " at record " << u.Record << ", beyond the file";
        continue;
      }
      const std::vector<uint8_t>& r = userImage.Records[static_cast<size_t>(u.Record - 1)];
      EXPECT_EQ(r[StatusAt], 0) << u.Name;
      EXPECT_EQ(RecordName(r), u.Name);
      EXPECT_EQ(RecordAlias(r), u.Alias) << u.Name;
      EXPECT_EQ(TreeFind(userImage, NameAt, u.Name), u.Record) << u.Name << " not reached through the name tree";
    }
    // The board's own records: only tree links changed (nodes hung users
    // under them), and the purges exactly when the run went through.
    const Bytes& boardExpected = summary.Present ? wholeRun : original;
    for (int32_t n = 1; n <= c.Users; ++n) {
      size_t from = static_cast<size_t>(UserDataOffset) + static_cast<size_t>(n - 1) * UserRecordSize;
      for (size_t i = 0; i < UserRecordSize; ++i) {
        if (i >= LessLinkAt && i < GreaterLinkAt + 4) continue;
        if (userBytes[from + i] != boardExpected[from + i]) {
          ADD_FAILURE() << "board record " << n << " byte " << i << " changed";
          break;
        }
      }
    }

    // The node users in the order in which USER.SL2's lock was granted.
    std::sort(users.begin(), users.end(), [](const NodeUser& a, const NodeUser& b) { return a.At < b.At; });
    std::sort(aliases.begin(), aliases.end(), [](const NodeAlias& a, const NodeAlias& b) { return a.At < b.At; });
    const RecordFileImage aliasImage = ReadRecordFileImage(dir / "ALIAS.SL2");
    const auto finalPairs = AliasPairs(aliasImage);
    std::set<std::pair<std::string, std::string>> nodePairs;
    for (const NodeUser& u : users)
      if (!u.Alias.empty()) nodePairs.insert({u.Alias, u.Name});
    for (const auto& p : finalPairs)
      EXPECT_TRUE(boardPairs.count(p) || nodePairs.count(p)) << "alias " << p.first << " of " << p.second;
    std::vector<bool> kept;
    for (const NodeAlias& a : aliases) {
      int32_t at = TreeFind(aliasImage, AliasAt, a.Alias);
      bool here = at != 0 && RecordName(aliasImage.Records[static_cast<size_t>(at - 1)]) == a.Name;
      kept.push_back(here);
      figures.AliasesLost += here ? 0 : 1;
    }
    figures.WholeSeconds = std::chrono::duration<double>(Clock::now() - begun).count();

    if (summary.Present) {
      // The run's counts and lines: the board's own, plus the node users
      // committed before it took the lock.
      long seen = summary.Users - base.Users;
      figures.UsersSeen = seen;
      if (seen < 0 || seen > static_cast<long>(users.size())) {
        ADD_FAILURE() << summary.Users << " users processed, " << base.Users << " alone, " << users.size()
                      << " node users";
        return figures;
      }
      std::vector<std::string> expectedNodeLines, boardLines, nodeLines;
      for (long i = 0; i < seen; ++i)
        if (!users[static_cast<size_t>(i)].Alias.empty())
          expectedNodeLines.push_back(AliasLine(users[static_cast<size_t>(i)].Name, users[static_cast<size_t>(i)].Alias));
      for (const std::string& l : summary.AliasLines) (l.compare(6, 1, "~") == 0 ? nodeLines : boardLines).push_back(l);
      EXPECT_EQ(boardLines, base.AliasLines);
      std::sort(expectedNodeLines.begin(), expectedNodeLines.end());
      std::sort(nodeLines.begin(), nodeLines.end());
      EXPECT_EQ(nodeLines, expectedNodeLines);
      EXPECT_EQ(summary.Aliases, base.Aliases + static_cast<long>(expectedNodeLines.size()));
      EXPECT_EQ(summary.Duplicates, base.Duplicates);
      // The index holds the board's aliases and every alias a node entered.
      for (const auto& p : boardPairs) EXPECT_TRUE(finalPairs.count(p)) << "board alias " << p.first << " lost";
      EXPECT_EQ(figures.AliasesLost, 0);
      for (size_t i = 0; i < aliases.size(); ++i) EXPECT_TRUE(kept[i]) << "alias " << aliases[i].Alias << " lost";
    } else {
      // Refused before its one write (the create refused while a node held
      // the new file's header, or a lock that stayed refused): the old
      // index was never touched, so the board's aliases and every alias a
      // node entered are all there.
      EXPECT_TRUE(figures.Road == "Could not create ALIAS.SL2" ||
                  figures.Road == "LOCK Error 33, then Could not open user file" ||
                  figures.Road.rfind("LOCK Error 33 on file ", 0) == 0)
          << figures.Road;
      for (const auto& p : boardPairs) EXPECT_TRUE(finalPairs.count(p)) << "board alias " << p.first << " lost";
      EXPECT_EQ(figures.AliasesLost, 0);
    }
    return figures;
  }

  void Report(const std::vector<StressCase>& cases, const std::vector<StressFigures>& all) {
    std::map<std::string, int> roads;
    long ops = 0, users = 0, aliases = 0, reads = 0, refused = 0, skipped = 0, lost = 0, seen = 0, nodes = 0;
    double longest = 0, total = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const StressFigures& f = all[i];
      std::cout << "  " << Describe(cases[i]) << ": " << f.Road << ", " << f.Ops << " operations, " << f.Users
                << " users, " << f.UsersSeen << " seen by the run, " << f.WholeSeconds << " s\n";
      ++roads[f.Road];
      longest = std::max(longest, f.RunSeconds);
      total += f.RunSeconds;
      ops += f.Ops;
      users += f.Users;
      aliases += f.Aliases;
      reads += f.Reads;
      refused += f.Refused;
      skipped += f.Skipped;
      lost += f.AliasesLost;
      seen += f.UsersSeen;
      nodes += cases[i].Nodes;
    }
    std::cout << "stress: " << all.size() << " runs, " << nodes << " node processes, " << ops << " operations, "
              << users << " users and " << aliases << " aliases committed, " << reads << " reads, " << refused
              << " locks refused, " << skipped << " alias entries skipped (index being rebuilt), " << seen
              << " node users found by the runs, " << lost << " aliases wiped by a rebuild that stopped\n";
    std::cout << "  aliasidx ran " << total << " s in all, the longest run " << longest << " s\n";
    for (const auto& [road, n] : roads) std::cout << "  road " << n << " x " << road << "\n";
    RecordProperty("runs", static_cast<int>(all.size()));
    RecordProperty("operations", static_cast<int>(ops));
    for (const auto& [road, n] : roads) RecordProperty("road " + road, n);
  }
};

TEST_F(StressTest, NodesAndOneRunShareTheBoard) {
  // Real clocks and no-wait clocks for aliasidx; nodes from calm to busy.
  // Slow nodes that keep their locks a while make the run wait, or with
  // no wait give up (LOCK), or find ALIAS.SL2 changed in the meantime.
  const std::vector<StressCase> cases = {
      {1, 300, 3, 2, 40, 0, true},
      {2, 300, 3, 9, 10, 0, true},
      {3, 250, 3, 1, 20, 0, false},
      {5, 300, 3, 9, 40, 10, true},
      {6, 300, 3, 2, 40, 10, true},
      {7, 300, 3, 9, 40, 300, true},
  };
  std::vector<StressFigures> all;
  for (const StressCase& c : cases) all.push_back(Run(c));
  Report(cases, all);
}

// ALIASIDX_STRESS_RUNS=N: N runs, sizes, clocks and pauses from the seed.
TEST_F(StressTest, Campaign) {
  const char* runs = std::getenv("ALIASIDX_STRESS_RUNS");
  if (runs == nullptr || std::atoi(runs) <= 0) GTEST_SKIP() << "set ALIASIDX_STRESS_RUNS to run the campaign";
  const uint8_t timers[] = {0, 1, 2, 2, 9};
  const int pauses[] = {2, 5, 10, 20, 40, 80};
  const int holds[] = {0, 0, 2, 10, 30, 300};
  std::vector<StressCase> cases;
  std::vector<StressFigures> all;
  for (int i = 0; i < std::atoi(runs); ++i) {
    uint64_t seed = 1000 + static_cast<uint64_t>(i);
    StressCase c;
    c.Seed = seed;
    c.Users = 200 + static_cast<int>((seed * 7919) % 801);
    c.Nodes = 2 + static_cast<int>(seed % 4);
    c.Timer = timers[seed % 5];
    c.PauseMs = pauses[(seed / 5) % 6];
    c.HoldMs = holds[(seed / 3) % 6];
    c.Purge = seed % 7 != 0;
    cases.push_back(c);
    all.push_back(Run(c));
    if (HasFatalFailure()) break;
  }
  Report(cases, all);
}

}  // namespace
