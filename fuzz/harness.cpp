// One run of the program's code on one hostile input; see harness.h.
#include "fuzz/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/alias_run.h"
#include "app/driver.h"
#include "app/user_files.h"
#include "bbsconfig/config.h"
#include "fuzz/catch_runtime.h"
#include "multitask/multitask.h"
#include "platform/bytes.h"
#include "recfile/recfile.h"
#include "tools/index_compare.h"
#include "tools/board_writer.h"
#include "tools/record_check.h"

namespace {

std::string boardDirectory;
std::vector<uint8_t> sampleUsers;  // USER.SL2 of the sample board

std::vector<uint8_t> ReadBytes(const std::string& path, bool& present) {
  std::vector<uint8_t> bytes;
  present = false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  present = true;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteBytes(path, bytes.data(), bytes.size());
}

std::string In(const std::string& name) { return boardDirectory + "/" + name; }

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') fds.insert(std::atoi(entry->d_name));
  }
  closedir(dir);
  return fds;
}

// A run that ends by a jump leaves the handles that a real end would have
// closed (a second handle in the middle of a size repair, CONFIG.SL2
// during its read); over many runs they would pile up.
void CloseLeftOpen(const std::set<int>& before) {
  for (int fd : OpenDescriptors()) {
    if (before.count(fd) == 0) close(fd);
  }
}

// The board directory is the working directory during a run, so a
// configuration with an empty DataPath finds its files there. Drive C: names it too, and a
// subdirectory SUB holds a second copy of the sample board.
void SetUpBoard() {
  if (!boardDirectory.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/aliasidx-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  boardDirectory = name.data();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(boardDirectory, ignored);
  });
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    std::string variable = std::string("DOSDRIVE_") + drive;
    unsetenv(variable.c_str());
  }
  setenv("DOSDRIVE_C", boardDirectory.c_str(), 1);
  unsetenv("REZER");
  if (!WriteUserFile(In("USER.SL2"), SampleBoard()).Written) std::abort();
  bool present = false;
  sampleUsers = ReadBytes(In("USER.SL2"), present);
  mkdir(In("SUB").c_str(), 0777);
  WriteBytes(In("SUB/USER.SL2"), sampleUsers);
}

// A multinode board (so every lock is taken) whose waits cost nothing.
void WriteFixedConfig() {
  ConfigFields config;
  config.NodeTotal = 2;
  config.TimerMethod = 9;
  if (!WriteConfig(In("CONFIG.SL2"), config)) std::abort();
}

// The fuzzed CONFIG.SL2, kept inside the board directory: a DataPath that
// could name a directory elsewhere on the host (a leading separator, a
// "..") is bent back into it, and a clock that would make the program's
// waits real is replaced by none, so a run costs no wall-clock time.
std::vector<uint8_t> ContainedConfig(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  constexpr size_t kPathAt = 155, kPathChars = 45, kTimerAt = 816;
  for (size_t i = kPathAt + 1; i < bytes.size() && i <= kPathAt + kPathChars; ++i) {
    uint8_t& c = bytes[i];
    if (c == '.' || ((c == '\\' || c == '/') && i == kPathAt + 1)) c = '_';
  }
  if (bytes.size() > kTimerAt && bytes[kTimerAt] <= 2) bytes[kTimerAt] = 9;
  return bytes;
}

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
  // this process pinned (its ALIAS.SL2, since replaced by the input).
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

// Names and aliases are printed as stored, control bytes included, so
// only the end of the output is a rule: every road ends its last line.
bool EndsItsLine(const std::string& output) {
  return output.empty() || (output.size() >= 2 && output.compare(output.size() - 2, 2, "\r\n") == 0);
}

std::string Sound(const std::string& name, uint32_t keyAt) {
  bool present = false;
  std::vector<uint8_t> bytes = ReadBytes(In(name), present);
  // A configuration's DataPath may name the board in SUB instead.
  if (!present) bytes = ReadBytes(In("SUB/" + name), present);
  if (!present) return name + " missing";
  // Sound, and not left half way through an insert either.
  RecordCheck check = CheckRecordFile(bytes, bytes.size(), keyAt);
  if (check.Settled()) return "";
  return name + " unsound: " + (check.Lines.empty() ? std::string() : check.Lines.front());
}

// After a summary, ALIAS.SL2 holds exactly what a run over the USER.SL2
// beside it enters. Asked only of a sound USER.SL2: the run searches a
// damaged name tree by its own walk, which the comparison does not copy.
std::string WholeIndex() {
  for (std::string dir : {"", "SUB/"}) {
    bool present = false;
    std::vector<uint8_t> alias = ReadBytes(In(dir + "ALIAS.SL2"), present);
    if (!present) continue;
    std::vector<uint8_t> user = ReadBytes(In(dir + "USER.SL2"), present);
    if (!present) return dir + "USER.SL2 missing beside its index";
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

// Bytes of USER.SL2 that may differ after a run: the alias length byte of
// a record, and only to 0 (a purge).
std::string UserChangedOnlyByPurges(const std::vector<uint8_t>& before, const char* name = "USER.SL2") {
  bool present = false;
  std::vector<uint8_t> after = ReadBytes(In(name), present);
  if (after.size() != before.size()) return std::string(name) + " changed size";
  int32_t dataOffset = before.size() >= 12 ? GetInt32(before.data(), 4) : 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    int64_t inRecord = static_cast<int64_t>(i) - dataOffset;
    if (inRecord < 0 || inRecord % UserRecordSize != AliasAt || after[i] != 0)
      return std::string(name) + " changed at byte " + std::to_string(i);
  }
  return "";
}

bool Summarised(const ProgramEnd& end) { return end.Output.find(" users processed\r\n") != std::string::npos; }

// Exit codes of the program's roads: an index built (0), a refusal that
// built nothing (1), a fatal report (2), or a run-time stop's code.
std::string CheckRoad(const ProgramEnd& end) {
  if (!EndsItsLine(end.Output)) return "output does not end with CR LF";
  if (end.RuntimeStopped) return "";
  if (end.ExitCode != 0 && end.ExitCode != 1 && end.ExitCode != 2) return "exit code " + std::to_string(end.ExitCode);
  return "";
}

}  // namespace

const char* FuzzInputName(FuzzInput which) {
  switch (which) {
    case FuzzInput::Config: return "config";
    case FuzzInput::User: return "user";
    case FuzzInput::Alias: return "alias";
  }
  return "?";
}

bool FuzzInputFromName(const std::string& name, FuzzInput& which) {
  for (FuzzInput w : {FuzzInput::Config, FuzzInput::User, FuzzInput::Alias}) {
    if (name == FuzzInputName(w)) {
      which = w;
      return true;
    }
  }
  return false;
}

FuzzOutcome RunFuzzInput(FuzzInput which, const uint8_t* data, size_t size) {
  SetUpBoard();
  unlink(In("ALIAS.SL2").c_str());
  unlink(In("SUB/ALIAS.SL2").c_str());
  std::set<int> descriptors = OpenDescriptors();
  // The caller's working directory (the fuzzer's corpus paths) comes back
  // after the run.
  int caller = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (caller < 0 || chdir(boardDirectory.c_str()) != 0) std::abort();
  descriptors.insert(caller);
  ProgramEnd end;
  FuzzOutcome outcome;
  std::string aliasBefore;
  switch (which) {
    case FuzzInput::Config: {
      WriteBytes(In("CONFIG.SL2"), ContainedConfig(data, size));
      end = CatchProgramEnd(RunWhole, nullptr);
      if (Summarised(end)) outcome.Violation = WholeIndex();
      // The fuzzed data path may name either copy of the board.
      if (outcome.Violation.empty()) outcome.Violation = UserChangedOnlyByPurges(sampleUsers);
      if (outcome.Violation.empty()) outcome.Violation = UserChangedOnlyByPurges(sampleUsers, "SUB/USER.SL2");
      WriteBytes(In("USER.SL2"), sampleUsers);
      WriteBytes(In("SUB/USER.SL2"), sampleUsers);
      break;
    }
    case FuzzInput::User: {
      WriteFixedConfig();
      std::vector<uint8_t> before(data, data + size);
      WriteBytes(In("USER.SL2"), before);
      int purge = 1;
      end = CatchProgramEnd(RunWhole, &purge);
      if (Summarised(end)) outcome.Violation = WholeIndex();
      if (outcome.Violation.empty()) outcome.Violation = UserChangedOnlyByPurges(before);
      WriteBytes(In("USER.SL2"), sampleUsers);
      break;
    }
    case FuzzInput::Alias: {
      WriteFixedConfig();
      WriteBytes(In("ALIAS.SL2"), data, size);
      aliasBefore = Sound("ALIAS.SL2", kCheckAliasKey);
      end = CatchProgramEnd(EnterSampleAliases, nullptr);
      outcome.Violation = UserChangedOnlyByPurges(sampleUsers);
      // Entering aliases into a sound index must leave it sound.
      if (outcome.Violation.empty() && aliasBefore.empty() && !end.RuntimeStopped && end.ExitCode == 0)
        outcome.Violation = Sound("ALIAS.SL2", kCheckAliasKey);
      break;
    }
  }
  // A run that got as far as its summary built a whole, sound index.
  if (outcome.Violation.empty() && which != FuzzInput::Alias &&
      end.Output.find(" users processed\r\n") != std::string::npos) {
    outcome.Violation = Sound("ALIAS.SL2", kCheckAliasKey);
    if (outcome.Violation.empty() && end.ExitCode != 0) outcome.Violation = "summary, then exit code " + std::to_string(end.ExitCode);
  }
  if (outcome.Violation.empty()) outcome.Violation = CheckRoad(end);
  CloseLeftOpen(descriptors);
  ConfigFileOpen = false;
  if (fchdir(caller) != 0) std::abort();
  close(caller);
  outcome.ExitCode = end.ExitCode;
  outcome.RuntimeStopped = end.RuntimeStopped;
  outcome.Output = end.Output;
  return outcome;
}
