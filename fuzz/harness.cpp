// One run of the program's code on one hostile input; see harness.h. The
// board lives in the memory host's disk (platform/memory/memory_files.h),
// laid out afresh for every run, so nothing of one run reaches the next
// and no run waits for a real disk.
#include "fuzz/harness.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/alias_run.h"
#include "app/driver.h"
#include "app/user_files.h"
#include "bbsconfig/config.h"
#include "fuzz/catch_runtime.h"
#include "multitask/multitask.h"
#include "platform/bytes.h"
#include "platform/host.h"
#include "platform/memory/memory_files.h"
#include "recfile/recfile.h"
#include "tools/board_writer.h"
#include "tools/index_compare.h"
#include "tools/record_check.h"

namespace {

const std::string kBoard = "/board/";

using Bytes = std::vector<uint8_t>;

Bytes sampleUsers;  // USER.SL2 of the sample board
Bytes fixedConfig;  // a multinode board whose waits cost nothing

void BuildTheBoards() {
  if (!sampleUsers.empty()) return;
  if (!BuildUserFile(SampleBoard(), UserFileOptions(), sampleUsers).Written) std::abort();
  // Two nodes, so every lock is taken and the tree cache trusts them.
  ConfigFields config;
  config.NodeTotal = 2;
  config.TimerMethod = 9;
  fixedConfig = ConfigImage(config);
}

// The fuzzed CONFIG.SL2, kept inside the board directory: a DataPath that
// could name a directory elsewhere (a leading separator, a "..") is bent
// back into it, and a clock that would make the program's waits real is
// replaced by none, so a run costs no wall-clock time.
Bytes ContainedConfig(const uint8_t* data, size_t size) {
  Bytes bytes(data, data + size);
  constexpr size_t kPathAt = 155, kPathChars = 45, kTimerAt = 816;
  for (size_t i = kPathAt + 1; i < bytes.size() && i <= kPathAt + kPathChars; ++i) {
    uint8_t& c = bytes[i];
    if (c == '.' || ((c == '\\' || c == '/') && i == kPathAt + 1)) c = '_';
  }
  if (bytes.size() > kTimerAt && bytes[kTimerAt] <= 2) bytes[kTimerAt] = 9;
  return bytes;
}

// A fresh disk holding the board, its directory the current one and drive C:.
void LayOut(const FuzzBoard& board) {
  memfiles::Reset();
  memfiles::MakeDirectory(kBoard + "SUB");
  memfiles::SetEnv("DOSDRIVE_C", "/board");
  if (host::EnterDirectory("/board") != DosOk) std::abort();
  for (const FuzzFile& f : board.Files) memfiles::Put(kBoard + f.first, f.second);
}

// A board file as the run left it; null when there is none.
const Bytes* Peek(const std::string& name) { return memfiles::Peek(kBoard + name); }

void RunWhole(void* purge) {
  const char* withPurge[] = {"aliasidx", "-P", nullptr};
  const char* plain[] = {"aliasidx", nullptr};
  if (purge != nullptr) {
    RunProgram(2, withPurge);
  } else {
    RunProgram(1, plain);
  }
}

// The alias entry on a hostile ALIAS.SL2: start-up as the driver does it,
// the fixed configuration, then every alias of the sample board through
// AddAlias under the locks of both files, as the run makes it.
void EnterSampleAliases(void*) {
  DetectMultitasker();
  InitRecordFiles();
  InitConfig();
  InitUserFiles();
  if (!LoadConfig()) return;
  CloseConfig();
  // A run begins with its guard, which also drops what an earlier run of
  // this process pinned.
  BindName(UserFile, "USER.SL2");
  DosHoldRunGuard(UserFile.File.Name);
  if (!OpenUserFiles()) return;
  // The run refuses, before any entry, an ALIAS.SL2 whose records are not
  // the 256 bytes of its record buffers.
  if (!AliasFile.IsOpen || AliasFile.RecordSize != kUserRecordSize || !LockFile(UserFile) || !LockFile(AliasFile)) {
    CloseUserFiles();
    return;
  }
  // Nothing here may own memory: a road out jumps past this frame.
  size_t records = (sampleUsers.size() - UserDataOffset) / UserRecordSize;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* record = sampleUsers.data() + UserDataOffset + i * UserRecordSize;
    if (record[StatusAt] != 0 || record[AliasAt] == 0) continue;
    AliasRecord alias;
    BuildAliasRecord(record, alias);
    RecordNumber number = 0;
    AddAlias(alias, number);
  }
  CloseUserFiles();
}

// One run to its end, then the end of its process: every handle it left
// (a second handle in the middle of a size repair, CONFIG.SL2 during its
// read) closed, so every lock it held is gone.
ProgramEnd RunBody(void (*body)(void*), bool purge) {
  int flag = 1;
  ProgramEnd end = CatchProgramEnd(body, purge ? &flag : nullptr);
  memfiles::CloseAll();
  ConfigFileOpen = false;
  return end;
}

// Names and aliases are printed as stored, control bytes included, so
// only the end of the output is a rule: every road ends its last line.
bool EndsItsLine(const std::string& output) {
  return output.empty() || (output.size() >= 2 && output.compare(output.size() - 2, 2, "\r\n") == 0);
}

std::string LastLine(const std::string& output) {
  std::string text = output;
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  size_t start = text.rfind("\r\n");
  return start == std::string::npos ? text : text.substr(start + 2);
}

std::string Sound(const std::string& name, uint32_t keyAt) {
  const Bytes* bytes = Peek(name);
  // A configuration's DataPath may name the board in SUB instead.
  if (bytes == nullptr) bytes = Peek("SUB/" + name);
  if (bytes == nullptr) return name + " missing";
  // Sound, and not left half way through an insert either.
  RecordCheck check = CheckRecordFile(*bytes, bytes->size(), keyAt);
  if (check.Settled()) return "";
  return name + " unsound: " + (check.Lines.empty() ? std::string() : check.Lines.front());
}

// After a summary, ALIAS.SL2 holds exactly what a run over the USER.SL2
// beside it enters. Asked only of a sound USER.SL2: the run searches a
// damaged name tree by its own walk, which the comparison does not copy.
std::string WholeIndex() {
  for (std::string dir : {"", "SUB/"}) {
    const Bytes* aliasFile = Peek(dir + "ALIAS.SL2");
    if (aliasFile == nullptr) continue;
    const Bytes* userFile = Peek(dir + "USER.SL2");
    if (userFile == nullptr) return dir + "USER.SL2 missing beside its index";
    const Bytes& alias = *aliasFile;
    const Bytes& user = *userFile;
    RecordCheck userCheck = CheckRecordFile(user, user.size(), kCheckNameKey);
    RecordCheck aliasCheck = CheckRecordFile(alias, alias.size(), kCheckAliasKey);
    if (!userCheck.Sound() || !userCheck.RecordsRead || !aliasCheck.RecordsRead || user.size() < 4 ||
        GetWord(user.data(), 2) != UserRecordSize)
      return "";
    IndexComparison c = CompareIndex(user, userCheck, alias, aliasCheck);
    if (c.Whole()) return "";
    return dir + "ALIAS.SL2 not whole: " + (c.Lines.empty() ? std::string() : c.Lines.front());
  }
  return "ALIAS.SL2 missing";
}

// Whole files compared eight bytes at a time, without memcmp: the
// fuzzer's memcmp hook records every compare the process makes, and a
// comparison of whole files would cost it a tenth of the run.
bool SameBytes(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Bytes of USER.SL2 that may differ after a run: the alias length byte of
// a record, and only to 0 (a purge).
std::string UserChangedOnlyByPurges(const Bytes& before, const std::string& name) {
  const Bytes* afterFile = Peek(name);
  if (afterFile == nullptr) return name + " gone";
  const Bytes& after = *afterFile;
  if (after.size() != before.size()) return name + " changed size";
  if (SameBytes(after, before)) return "";
  int32_t dataOffset = before.size() >= 12 ? GetInt32(before.data(), 4) : 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    int64_t inRecord = static_cast<int64_t>(i) - dataOffset;
    if (inRecord < 0 || inRecord % UserRecordSize != AliasAt || after[i] != 0)
      return name + " changed at byte " + std::to_string(i);
  }
  return "";
}

// A count line of the summary: digits (a minus sign allowed), then the text.
bool CountLine(const std::string& line, const char* text) {
  size_t digits = 0;
  if (digits < line.size() && line[digits] == '-') ++digits;
  size_t first = digits;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > first && line.compare(digits, std::string::npos, text) == 0;
}

// The run printed its summary: its output ends with it (an empty line, the
// users processed, the aliases found, and the duplicates when there were
// any). Names and aliases are printed as stored, line ends and all, so a
// user named "3 users processed" is no summary: only the end counts.
bool Summarised(const ProgramEnd& end) {
  const std::string& out = end.Output;
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) return false;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t cut = out.find("\r\n", at);
    lines.push_back(out.substr(at, cut - at));
    at = cut + 2;
  }
  size_t n = lines.size();
  size_t last = n >= 1 && CountLine(lines[n - 1], " duplicate aliases!") ? n - 2 : n - 1;
  return n >= 3 && last >= 2 && last < n && CountLine(lines[last], " aliases found") &&
         CountLine(lines[last - 1], " users processed") && lines[last - 2].empty();
}
bool Built(const ProgramEnd& end) { return !end.RuntimeStopped && end.ExitCode == 0; }

// Exit codes of the program's roads: an index built (0), a refusal that
// built nothing (1), a fatal report (2), or a run-time stop's code.
std::string CheckRoad(const ProgramEnd& end) {
  if (!EndsItsLine(end.Output)) return "output does not end with CR LF";
  if (end.RuntimeStopped) return "";
  if (end.ExitCode != 0 && end.ExitCode != 1 && end.ExitCode != 2) return "exit code " + std::to_string(end.ExitCode);
  return "";
}

// The rules of one whole run, against the USER.SL2 files it began with.
std::string CheckWholeRun(const ProgramEnd& end, const std::vector<FuzzFile>& usersBefore) {
  std::string v = CheckRoad(end);
  for (const FuzzFile& f : usersBefore)
    if (v.empty()) v = UserChangedOnlyByPurges(f.second, f.first);
  if (v.empty() && Summarised(end)) {
    // A run that got as far as its summary built a whole, sound index.
    if (end.RuntimeStopped || end.ExitCode != 0) v = "summary, then exit code " + std::to_string(end.ExitCode);
    if (v.empty()) v = Sound("ALIAS.SL2", kCheckAliasKey);
    if (v.empty()) v = WholeIndex();
  }
  return v;
}

std::vector<FuzzFile> UserFiles() {
  std::vector<FuzzFile> files;
  for (const char* name : {"USER.SL2", "SUB/USER.SL2"}) {
    if (const Bytes* bytes = Peek(name)) files.emplace_back(name, *bytes);
  }
  return files;
}

std::vector<FuzzFile> RecordFiles() {
  std::vector<FuzzFile> files;
  for (const char* name : {"USER.SL2", "ALIAS.SL2", "SUB/USER.SL2", "SUB/ALIAS.SL2"}) {
    if (const Bytes* bytes = Peek(name)) files.emplace_back(name, *bytes);
  }
  return files;
}

// The next run on the files a stopped run left: the index built, or the
// same stop again. Nothing a stopped run leaves may keep the board from
// ever being indexed, nor turn one stop into another.
std::string CheckNextRun(const ProgramEnd& first, bool purge) {
  std::vector<FuzzFile> users = UserFiles();
  ProgramEnd next = RunBody(RunWhole, purge);
  std::string v = CheckWholeRun(next, users);
  if (!v.empty()) return "the next run: " + v;
  if (Built(next) && Summarised(next)) return "";
  if (next.RuntimeStopped == first.RuntimeStopped && next.ExitCode == first.ExitCode &&
      LastLine(next.Output) == LastLine(first.Output))
    return "";
  return "the next run ended otherwise: exit " + std::to_string(next.ExitCode) + ", \"" + LastLine(next.Output) +
         "\" after \"" + LastLine(first.Output) + "\"";
}

}  // namespace

const char* FuzzInputName(FuzzInput which) {
  switch (which) {
    case FuzzInput::Config: return "config";
    case FuzzInput::User: return "user";
    case FuzzInput::Alias: return "alias";
    case FuzzInput::Cache: return "cache";
  }
  return "?";
}

bool FuzzInputFromName(const std::string& name, FuzzInput& which) {
  for (FuzzInput w : {FuzzInput::Config, FuzzInput::User, FuzzInput::Alias, FuzzInput::Cache}) {
    if (name == FuzzInputName(w)) {
      which = w;
      return true;
    }
  }
  return false;
}

FuzzBoard FuzzBoardFor(FuzzInput which, const uint8_t* data, size_t size) {
  BuildTheBoards();
  FuzzBoard board;
  switch (which) {
    case FuzzInput::Config:
      board.Files = {{"CONFIG.SL2", ContainedConfig(data, size)}, {"USER.SL2", sampleUsers}, {"SUB/USER.SL2", sampleUsers}};
      break;
    case FuzzInput::User:
    case FuzzInput::Cache:
      board.Files = {{"CONFIG.SL2", fixedConfig}, {"USER.SL2", Bytes(data, data + size)}};
      board.Arguments = {"-P"};
      break;
    case FuzzInput::Alias:
      board.Files = {{"CONFIG.SL2", fixedConfig}, {"USER.SL2", sampleUsers}, {"ALIAS.SL2", Bytes(data, data + size)}};
      break;
  }
  return board;
}

FuzzOutcome RunFuzzInput(FuzzInput which, const uint8_t* data, size_t size) {
  FuzzBoard board = FuzzBoardFor(which, data, size);
  bool purge = !board.Arguments.empty();
  LayOut(board);
  FuzzOutcome outcome;
  ProgramEnd end;
  if (which == FuzzInput::Alias) {
    std::string soundBefore = Sound("ALIAS.SL2", kCheckAliasKey);
    end = RunBody(EnterSampleAliases, false);
    outcome.Violation = CheckRoad(end);
    if (outcome.Violation.empty()) outcome.Violation = UserChangedOnlyByPurges(sampleUsers, "USER.SL2");
    // Entering aliases into a sound index must leave it sound.
    if (outcome.Violation.empty() && soundBefore.empty() && Built(end))
      outcome.Violation = Sound("ALIAS.SL2", kCheckAliasKey);
    outcome.Files = RecordFiles();
    // Whatever index another node left, the program's own run rebuilds it.
    if (outcome.Violation.empty() && !Built(end)) {
      ProgramEnd next = RunBody(RunWhole, false);
      outcome.Violation = CheckWholeRun(next, {{"USER.SL2", sampleUsers}});
      if (outcome.Violation.empty() && !(Built(next) && Summarised(next)))
        outcome.Violation = "the run after the entry: exit " + std::to_string(next.ExitCode) + ", \"" +
                            LastLine(next.Output) + "\"";
      if (!outcome.Violation.empty()) outcome.Violation = "after the entry stopped: " + outcome.Violation;
    }
  } else {
    std::vector<FuzzFile> users = UserFiles();
    end = RunBody(RunWhole, purge);
    outcome.Violation = CheckWholeRun(end, users);
    outcome.Files = RecordFiles();
    if (which == FuzzInput::Cache && outcome.Violation.empty()) {
      // The same board again, every walk reading the files.
      LayOut(board);
      WalkFilesForTesting(true);
      ProgramEnd uncached = RunBody(RunWhole, purge);
      WalkFilesForTesting(false);
      if (uncached.Output != end.Output) {
        outcome.Violation = "output differs without the tree cache:\n" + uncached.Output;
      } else if (uncached.ExitCode != end.ExitCode || uncached.RuntimeStopped != end.RuntimeStopped) {
        outcome.Violation = "exit code " + std::to_string(uncached.ExitCode) + " without the tree cache";
      } else if (RecordFiles() != outcome.Files) {
        outcome.Violation = "files differ without the tree cache";
      }
    }
    if (outcome.Violation.empty() && !Built(end)) {
      // The files as the stopped run left them, the cached run's for cache.
      if (which == FuzzInput::Cache) {
        LayOut(FuzzBoard{outcome.Files, {}});
        memfiles::Put(kBoard + "CONFIG.SL2", fixedConfig);
      }
      outcome.Violation = CheckNextRun(end, purge);
    }
  }
  outcome.ExitCode = end.ExitCode;
  outcome.RuntimeStopped = end.RuntimeStopped;
  outcome.Output = end.Output;
  return outcome;
}
