// A power loss at any moment of a run, as SQLite's crash test makes one:
// the simulated file services keep a journal of every write, cut and
// commit a whole run makes on USER.SL2 and ALIAS.SL2, and from it the test
// builds the files a power loss leaves after each change. Each file on
// its own: what its last commit made durable, then some of the later
// changes (all, none, all but the last, the last torn at a 512-byte
// sector, seeded random subsets with torn writes); a new file whose
// directory entry no commit has made durable may be gone. For each state:
//   - USER.SL2 differs from the board before the run only in alias length
//     bytes cleared in users the run purges;
//   - the checker says "whole" or "incomplete"; a fault only where writes
//     inside a commit window were lost or torn (never for the state a kill
//     leaves, every change applied), and it never crashes;
//   - the next run ends with exit code 0 and leaves the files a clean run
//     on that state leaves;
//   - after the run's last commit (the run about to exit with 0), every
//     state is whole and both files are as the run left them.
// ALIASIDX_POWER_LOSS=exhaustive adds, at every moment, every pending
// change lost alone and every pending write torn alone; ALIASIDX_POWER_LOSS
// =N draws N random states per moment instead of 3. Under the sanitizers,
// unless it is set, eight moments of each board and one random state each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <ostream>
#include <random>
#include <set>
#include <string>

#include "tests/app/alias_model.h"
#include "tests/reliability/verdicts.h"
#include "tests/support/expected_lines.h"
#include "tests/support/sim_run.h"

namespace {

using simfiles::Change;

constexpr uint32_t kSector = 512;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The journal, handed back by the child: op, name, offset, bytes.
void WriteJournal() {
  std::ofstream out("journal.bin", std::ios::binary);
  for (const Change& c : simfiles::Journal()) {
    uint32_t nameSize = static_cast<uint32_t>(c.Name.size()), size = static_cast<uint32_t>(c.Bytes.size());
    out.put(static_cast<char>(c.What));
    out.write(reinterpret_cast<const char*>(&nameSize), 4);
    out.write(c.Name.data(), nameSize);
    out.write(reinterpret_cast<const char*>(&c.Offset), 4);
    out.write(reinterpret_cast<const char*>(&size), 4);
    out.write(reinterpret_cast<const char*>(c.Bytes.data()), size);
  }
}

std::vector<Change> ReadJournal(const std::string& path) {
  std::vector<Change> journal;
  std::ifstream in(path, std::ios::binary);
  char op;
  while (in.get(op)) {
    Change c;
    c.What = static_cast<Change::Op>(op);
    uint32_t nameSize = 0, size = 0;
    in.read(reinterpret_cast<char*>(&nameSize), 4);
    c.Name.resize(nameSize);
    in.read(c.Name.data(), nameSize);
    in.read(reinterpret_cast<char*>(&c.Offset), 4);
    in.read(reinterpret_cast<char*>(&size), 4);
    c.Bytes.resize(size);
    in.read(reinterpret_cast<char*>(c.Bytes.data()), size);
    journal.push_back(std::move(c));
  }
  return journal;
}

bool Names(const Change& c, const std::string& file) {
  return c.Name.size() >= file.size() && c.Name.compare(c.Name.size() - file.size(), file.size(), file) == 0 &&
         (c.Name.size() == file.size() || c.Name[c.Name.size() - file.size() - 1] == '\\' ||
          c.Name[c.Name.size() - file.size() - 1] == '/');
}

// One file's part of a power-loss state: whether its directory entry
// survived, and for each change after its last commit whether it reached
// the disk and, for a write, which of its sectors did (empty: all).
struct Plan {
  bool Present = true;
  std::vector<bool> Kept;
  std::vector<std::vector<bool>> Sectors;
  bool Whole = true;  // every change kept, none torn: what a kill leaves
};

// What one file holds after a power loss at moment k (the first k changes
// made) under a plan.
struct FileHistory {
  std::string Name;
  bool Existed = false;
  Bytes Before;
  std::vector<size_t> Changes;  // indexes into the journal

  // The changes before moment k: durable ones (up to the last commit) and
  // pending ones after it; whether the directory entry is durable.
  void Split(const std::vector<Change>& journal, size_t k, std::vector<size_t>& durable, std::vector<size_t>& pending,
             bool& entryDurable) const {
    durable.clear();
    pending.clear();
    size_t lastCommit = SIZE_MAX;
    for (size_t i : Changes)
      if (i < k && journal[i].What == Change::Commit) lastCommit = i;
    entryDurable = Existed;
    for (size_t i : Changes) {
      if (i >= k || journal[i].What == Change::Commit) continue;
      if (lastCommit != SIZE_MAX && i < lastCommit) {
        durable.push_back(i);
      } else {
        pending.push_back(i);
      }
      if (journal[i].What == Change::Create && lastCommit != SIZE_MAX && i < lastCommit) entryDurable = true;
    }
  }

  static void Apply(Bytes& file, const Change& c, const std::vector<bool>* sectors) {
    if (c.What == Change::Create) {
      file.clear();
    } else if (c.What == Change::Cut) {
      file.resize(c.Offset);
    } else if (c.What == Change::Write) {
      size_t end = c.Offset + c.Bytes.size();
      for (size_t at = c.Offset; at < end;) {
        size_t sectorEnd = std::min(end, (at / kSector + 1) * kSector);
        size_t index = at / kSector - c.Offset / kSector;
        if (sectors == nullptr || sectors->empty() || (*sectors)[index]) {
          if (file.size() < sectorEnd) file.resize(sectorEnd);
          std::copy(c.Bytes.begin() + static_cast<std::ptrdiff_t>(at - c.Offset),
                    c.Bytes.begin() + static_cast<std::ptrdiff_t>(sectorEnd - c.Offset), file.begin() + static_cast<std::ptrdiff_t>(at));
        }
        at = sectorEnd;
      }
    }
  }

  // The file's bytes under the plan; false when it is gone.
  bool Image(const std::vector<Change>& journal, size_t k, const Plan& plan, Bytes& file) const {
    std::vector<size_t> durable, pending;
    bool entryDurable = false;
    Split(journal, k, durable, pending, entryDurable);
    if (!plan.Present) return false;
    bool created = Existed;
    file = Existed ? Before : Bytes();
    for (size_t i : durable) Apply(file, journal[i], nullptr), created = true;
    for (size_t j = 0; j < pending.size(); ++j) {
      if (!plan.Kept[j]) continue;
      Apply(file, journal[pending[j]], &plan.Sectors[j]);
      created = true;
    }
    return created;
  }

  size_t SectorsOf(const Change& c) const {
    if (c.What != Change::Write || c.Bytes.empty()) return 0;
    return (c.Offset + c.Bytes.size() - 1) / kSector - c.Offset / kSector + 1;
  }

  // The plans tried for this file at moment k.
  std::vector<Plan> Plans(const std::vector<Change>& journal, size_t k, std::mt19937_64& random, int randomPlans,
                          bool exhaustive) const {
    std::vector<size_t> durable, pending;
    bool entryDurable = false;
    Split(journal, k, durable, pending, entryDurable);
    size_t p = pending.size();
    auto base = [&](bool keep) {
      Plan plan;
      plan.Kept.assign(p, keep);
      plan.Sectors.assign(p, {});
      plan.Whole = keep || p == 0;
      return plan;
    };
    std::vector<Plan> plans = {base(true)};
    if (p == 0) return plans;
    plans.push_back(base(false));
    std::vector<size_t> lose, tear;
    if (exhaustive) {
      for (size_t j = 0; j < p; ++j) lose.push_back(j), tear.push_back(j);
    } else {
      lose.push_back(p - 1);
      tear.push_back(p - 1);
    }
    for (size_t j : lose) {
      Plan plan = base(true);
      plan.Kept[j] = false;
      plan.Whole = false;
      plans.push_back(plan);
    }
    for (size_t j : tear) {
      size_t n = SectorsOf(journal[pending[j]]);
      if (n < 2) continue;
      Plan plan = base(true);
      plan.Sectors[j].assign(n, false);
      plan.Sectors[j][0] = true;  // the first sector reached the disk, the rest did not
      plan.Whole = false;
      plans.push_back(plan);
    }
    for (int r = 0; r < randomPlans; ++r) {
      Plan plan = base(true);
      plan.Whole = false;
      for (size_t j = 0; j < p; ++j) {
        plan.Kept[j] = random() % 2 == 0;
        size_t n = SectorsOf(journal[pending[j]]);
        if (plan.Kept[j] && n >= 2 && random() % 4 == 0) {
          plan.Sectors[j].assign(n, false);
          for (size_t s = 0; s < n; ++s) plan.Sectors[j][s] = random() % 2 == 0;
        }
      }
      plans.push_back(plan);
    }
    if (!entryDurable) {
      Plan gone = base(false);
      gone.Present = false;
      gone.Whole = false;
      plans.push_back(gone);
    }
    return plans;
  }
};

struct LossBoard {
  const char* Label;
  int32_t Users;      // 0: the sample board
  int16_t Nodes;
  bool OldIndex;
  size_t Moments;     // 0: every moment; else this many, drawn from the seed
};
void PrintTo(const LossBoard& b, std::ostream* os) { *os << b.Label; }

class PowerLossTest : public ::testing::TestWithParam<LossBoard> {};

TEST_P(PowerLossTest, EveryStateIsRepairedAndNothingOfUserFileIsLost) {
  const LossBoard& board = GetParam();
  const char* setting = std::getenv("ALIASIDX_POWER_LOSS");
  bool exhaustive = setting != nullptr && std::string(setting) == "exhaustive";
  int randomPlans = setting != nullptr && std::atoi(setting) > 0 ? std::atoi(setting) : 3;

  Board b;
  b.Config(board.Nodes);
  std::vector<BoardUser> users = board.Users == 0 ? SampleBoard() : GenerateBoard(board.Users, 300 + uint64_t(board.Users));
  ASSERT_TRUE(WriteUserFile(b.User(), users).Written);
  const Bytes user = ReadFileBytes(b.User());
  const ExpectedRun whole = ModelRun(user, true);
  // An old index of another night: the board before the last users came.
  std::vector<BoardUser> fewer(users.begin(), users.begin() + static_cast<std::ptrdiff_t>(users.size() / 2));
  TempDir other;
  ASSERT_TRUE(WriteUserFile(other / "USER.SL2", fewer).Written);
  const Bytes old = ModelRun(ReadFileBytes(other / "USER.SL2"), false).Alias;
  b.Put(user, board.OldIndex ? &old : nullptr);

  ChildResult run = RunOnSimulatedPlatform(b, true, [] { simfiles::KeepJournal(); }, WriteJournal);
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  const std::vector<Change> journal = ReadJournal(b.dir / "journal.bin");
  ASSERT_FALSE(journal.empty());

  FileHistory files[2];
  files[0].Name = "USER.SL2";
  files[0].Existed = true;
  files[0].Before = user;
  files[1].Name = "ALIAS.SL2";
  files[1].Existed = board.OldIndex;
  if (board.OldIndex) files[1].Before = old;
  for (size_t i = 0; i < journal.size(); ++i)
    for (FileHistory& f : files)
      if (Names(journal[i], f.Name)) f.Changes.push_back(i);
  ASSERT_FALSE(files[1].Changes.empty());

  std::vector<size_t> moments;
  for (size_t k = 0; k <= journal.size(); ++k) moments.push_back(k);
  std::mt19937_64 random(20261226 + uint64_t(board.Users) * 7 + uint64_t(board.Nodes));
  // Under the sanitizers every run costs some ten times as much: a sample
  // of each board's moments (the last always among them) and one random
  // plan per moment, drawn as elsewhere, keep the suite's time.
  size_t sampled = board.Moments;
  if (kSanitized && setting == nullptr) {
    sampled = std::min<size_t>(sampled == 0 ? moments.size() : sampled, 8);
    randomPlans = 1;
  }
  if (sampled > 0 && sampled < moments.size()) {
    std::shuffle(moments.begin(), moments.end() - 1, random);
    moments.erase(moments.begin() + static_cast<std::ptrdiff_t>(sampled) - 1, moments.end() - 1);
    std::sort(moments.begin(), moments.end());
  }

  // States already tried, by a hash of both files (a tried state is tried
  // again only if two differ in a 64-bit hash).
  std::set<uint64_t> seen;
  auto hashOf = [](const Bytes& a, const Bytes* b) -> uint64_t {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 1099511628211ull; };
    for (uint8_t byte : a) mix(byte);
    mix(0xA5);
    for (size_t i = 0; i < 8; ++i) mix(static_cast<uint8_t>(a.size() >> (8 * i)));
    if (b == nullptr) return h ^ 0x9E3779B97F4A7C15ull;
    for (uint8_t byte : *b) mix(byte);
    for (size_t i = 0; i < 8; ++i) mix(static_cast<uint8_t>(b->size() >> (8 * i)));
    return h;
  };
  long states = 0, distinct = 0, wholeStates = 0, incomplete = 0, faults = 0;
  for (size_t k : moments) {
    std::vector<Plan> userPlans = files[0].Plans(journal, k, random, randomPlans, exhaustive);
    std::vector<Plan> aliasPlans = files[1].Plans(journal, k, random, randomPlans, exhaustive);
    // Each file's plans with the other file as a kill leaves it, then
    // both varied at once.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t u = 0; u < userPlans.size(); ++u) pairs.push_back({u, 0});
    for (size_t a = 1; a < aliasPlans.size(); ++a) pairs.push_back({0, a});
    for (size_t u = 1; u < userPlans.size() && u < aliasPlans.size(); ++u) pairs.push_back({u, u});
    for (auto [u, a] : pairs) {
      ++states;
      Bytes stateUser, stateAlias;
      ASSERT_TRUE(files[0].Image(journal, k, userPlans[u], stateUser));
      bool aliasThere = files[1].Image(journal, k, aliasPlans[a], stateAlias);
      std::string where = "after change " + std::to_string(k) + " of " + std::to_string(journal.size()) +
                          ", plans " + std::to_string(u) + "/" + std::to_string(a);
      SCOPED_TRACE(where);
      if (!seen.insert(hashOf(stateUser, aliasThere ? &stateAlias : nullptr)).second) continue;
      ++distinct;
      EXPECT_EQ(ChangedOnlyByPurges(user, stateUser, whole.User), "");
      std::string verdict = Verdict(stateUser, aliasThere ? &stateAlias : nullptr);
      bool killState = userPlans[u].Whole && aliasPlans[a].Whole;
      if (verdict == "whole") ++wholeStates;
      if (verdict == "incomplete") ++incomplete;
      if (verdict != "whole" && verdict != "incomplete") {
        ++faults;
        EXPECT_FALSE(killState) << verdict;
      }
      if (k == journal.size()) {
        // Exit 0 comes after the last commit: both files are on the disk
        // as the run left them, the purges included.
        EXPECT_EQ(verdict, "whole");
        EXPECT_TRUE(stateUser == whole.User) << "USER.SL2 not as the run left it";
        EXPECT_TRUE(aliasThere && stateAlias == whole.Alias) << "ALIAS.SL2 not as the run left it";
      }
      // The next run on that state, on a healthy disk.
      b.Put(stateUser, aliasThere ? &stateAlias : nullptr);
      ChildResult next = RunOnSimulatedPlatform(b, true);
      ExpectedRun want = ModelRun(stateUser, true);
      ASSERT_EQ(next.ExitCode, 0) << next.Output;
      ASSERT_EQ(ReadFileBytes(b.Alias()), want.Alias);
      ASSERT_EQ(ReadFileBytes(b.User()), want.User);
    }
  }
  std::cout << board.Label << ": " << journal.size() << " changes, " << moments.size() << " moments, " << states
            << " states, " << distinct << " distinct: " << wholeStates << " whole, " << incomplete << " incomplete, "
            << faults << " with a fault\n";
  RecordProperty("states", static_cast<int>(states));
  RecordProperty("distinct", static_cast<int>(distinct));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, PowerLossTest,
    ::testing::Values(LossBoard{"SampleSingleNode", 0, 1, false, 0}, LossBoard{"SampleMultinode", 0, 2, false, 0},
                      LossBoard{"SampleOverAnOldIndex", 0, 1, true, 0}, LossBoard{"Users40SingleNode", 40, 1, false, 0},
                      LossBoard{"Users40Multinode", 40, 2, true, 100}, LossBoard{"Users300SingleNode", 300, 1, false, 30},
                      LossBoard{"Users300Multinode", 300, 2, true, 30}),
    [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
