// A board in a temporary directory and the whole program run on it in a
// forked child over the simulated file services (the host's answers
// unless the test scripted another): for the fault tests that must see
// every call a run makes to the disk, fail one of them, or replay its
// writes as a power loss would leave them.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "platform/runtime.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_interrupts.h"
#include "tests/app/alias_model.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tools/board_writer.h"
#include "tools/index_compare.h"
#include "tools/record_check.h"

struct SimBoard {
  TempDir dir;
  int16_t Nodes = 1;
  std::string User() const { return dir / "USER.SL2"; }
  std::string Alias() const { return dir / "ALIAS.SL2"; }

  void WriteConfig(int16_t nodes) {
    Nodes = nodes;
    ConfigFields config;
    config.NodeTotal = nodes;
    config.TimerMethod = 9;  // no real waits
    EXPECT_TRUE(::WriteConfig(dir / "CONFIG.SL2", config));
  }

  // The board's two files as given (no ALIAS.SL2 when `alias` is null).
  void Put(const Bytes& user, const Bytes* alias) {
    WriteFileBytes(User(), user);
    if (alias != nullptr) {
      WriteFileBytes(Alias(), *alias);
    } else {
      std::remove(Alias().c_str());
    }
  }

  // The whole program with -P in a child in the board's directory, after
  // `arrange` has set up the simulated platform; `atEnd` runs in the child
  // after everything the program does at its end (it is registered first,
  // so it runs last), for what the child must hand back through a file.
  ChildResult Run(bool purge, const std::function<void()>& arrange = [] {}, void (*atEnd)() = nullptr) {
    return RunInChild([&]() -> int {
      if (chdir(dir.Path.c_str()) != 0) return 120;
      unsetenv("REZER");
      siminterrupts::Reset();
      simfiles::Reset();
      arrange();
      if (atEnd != nullptr) RegisterExitProc(atEnd);
      const char* withPurge[] = {"aliasidx", "-P", nullptr};
      const char* plain[] = {"aliasidx", nullptr};
      RunProgram(purge ? 2 : 1, purge ? withPurge : plain);
      return 121;
    });
  }
};

inline bool Summarised(const std::string& output) { return output.find(" users processed\r\n") != std::string::npos; }

inline std::string LastLine(std::string output) {
  if (output.size() >= 2 && output.compare(output.size() - 2, 2, "\r\n") == 0) output.resize(output.size() - 2);
  size_t start = output.rfind("\r\n");
  return start == std::string::npos ? output : output.substr(start + 2);
}

// "" when USER.SL2 `after` differs from `before` only in alias length
// bytes cleared in records that `purged` (a whole run's result) clears.
inline std::string ChangedOnlyByPurges(const Bytes& before, const Bytes& after, const Bytes& purged) {
  if (after.size() != before.size()) return "USER.SL2 changed size";
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    bool aliasLength = i >= 268 && (i - 268) % 256 == 43;
    if (!aliasLength || after[i] != 0 || i >= purged.size() || purged[i] != 0)
      return "USER.SL2 changed at byte " + std::to_string(i);
  }
  return "";
}

// The checker's verdict on a board's two files, as its board mode gives
// it: "whole", "incomplete" (an interrupted run, or aliases missing) or
// the file's name and its first fault line.
inline std::string FirstFault(const RecordCheck& check) {
  for (const std::string& line : check.Lines)
    if (line.rfind("fault:", 0) == 0) return line;
  return "fault";
}

inline std::string Verdict(const Bytes& user, const Bytes* alias) {
  RecordCheck userCheck = CheckRecordFile(user, user.size(), kCheckNameKey);
  if (!userCheck.Sound()) return "USER.SL2 " + FirstFault(userCheck);
  if (alias == nullptr) return "incomplete";
  RecordCheck aliasCheck = CheckRecordFile(*alias, alias->size(), kCheckAliasKey);
  if (!aliasCheck.Sound()) return "ALIAS.SL2 " + FirstFault(aliasCheck);
  if (!userCheck.RecordsRead || !aliasCheck.RecordsRead) return "incomplete";
  IndexComparison c = CompareIndex(user, userCheck, *alias, aliasCheck);
  if (userCheck.Interrupted + aliasCheck.Interrupted > 0 || !c.Whole()) return "incomplete";
  return "whole";
}
