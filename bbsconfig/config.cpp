// The configuration loader: finds CONFIG.SL2 in the current directory or
// through REZER, refuses a size or version it does not know, and reads it
// whole. Other nodes may hold it open: it is opened deny-none and only read.
#include "bbsconfig/config.h"

#include <cstdio>

#include "multitask/multitask.h"
#include "platform/bytes.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/reasons.h"
#include "platform/runtime.h"
#include "recfile/recfile.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceConfig;

// The image of CONFIG.SL2, all zero until LoadConfig fills it.
static uint8_t ConfigRecord[kConfigSize];
PString ConfigDirectory;
bool ConfigFileOpen = false;

namespace {

// Read/write access, deny-none sharing, handle inherited.
constexpr uint8_t kSharedOpenMode = 0x42;

DosFile ConfigFile;

PString ConfigPath() {
  PString path = ConfigDirectory;
  PAppend(path, "CONFIG.SL2");
  return path;
}

bool FindConfig(DosSearchRec& found) {
  return DosFindFirst(ConfigPath(), kConfigSearchMask, found) == DosOk;
}

// The size or version is one this program does not know: tell the
// operator to run the board's configuration program, and end with 1.
[[noreturn]] void VersionMismatchStop(const char* cause) {
  CloseConfig();
  NoteFileText(ConfigFile.Name, cause);
  FatalReport("Version mismatch -- Please run CONFIG program", kConfigMismatchExitCode);
}

// The DOS name of CONFIG.SL2 in a directory, zero-terminated.
void ConfigName(const PString& directory, char (&name)[kDosNameMax + 1]) {
  DosFile f;
  PString path = directory;
  PAppend(path, "CONFIG.SL2");
  AssignFile(f, path);
  std::snprintf(name, sizeof name, "%s", f.Name);
}

// Where the search looked, for the operator: the current directory, then
// REZER's (or that REZER is not set), each by its host path and what
// stands there instead of the file, and what to do about it.
void NoteNotFound(bool rezerSearched) {
  char here[kDosNameMax + 1], herePath[kReasonPathMax], hereCause[kReasonPathMax];
  DosCode mapping = DosOk;
  ConfigName(PString(), here);
  ReasonPathOf(here, herePath, mapping);
  bool hereStands = NameCause(here, hereCause);
  char text[5 * kReasonPathMax];
  if (!rezerSearched) {
    std::snprintf(text, sizeof text, "%s: %s, and REZER is not set; run aliasidx in the board's directory, or set "
                  "REZER to it", herePath, hereCause);
    NoteReason(text);
    return;
  }
  char there[kDosNameMax + 1], therePath[kReasonPathMax], thereCause[kReasonPathMax];
  ConfigName(ConfigDirectory, there);
  ReasonPathOf(there, therePath, mapping);
  if (mapping == DosInvalidDrive) {
    DriveCause(there, thereCause);
    std::snprintf(text, sizeof text, "%s: %s, and REZER names %s: %s", herePath, hereCause, there, thereCause);
  } else if (DirectoryCause(there, thereCause)) {
    std::snprintf(text, sizeof text, "%s: %s, and REZER's directory %s; set REZER to the board's directory",
                  herePath, hereCause, thereCause);
  } else if (!NameCause(there, thereCause) && !hereStands) {
    std::snprintf(text, sizeof text, "%s: does not exist, nor does %s (REZER); set REZER to the board's directory",
                  herePath, therePath);
  } else {
    std::snprintf(text, sizeof text, "%s: %s, and %s (REZER) %s; set REZER to the board's directory", herePath,
                  hereCause, therePath, thereCause);
  }
  NoteReason(text);
}

}  // namespace

void InitConfig() {
  FileMode = kSharedOpenMode;
  ConfigFileOpen = false;
  ConfigDirectory = PString();
  for (uint8_t& b : ConfigRecord) b = 0;
}

// Appends a backslash unless the directory is empty or already ends in
// ":" or a backslash.
void AddBackslash(PString& directory) {
  if (directory.Length == 0) return;
  char lastChar = directory.Chars[directory.Length - 1];
  if (lastChar != ':' && lastChar != '\\') PAppend(directory, "\\");
}

// The size test uses what the directory search reports, before any open;
// the host never reports a file of 4 GiB or more as a small one.
bool LoadConfig() {
  AddBackslash(ConfigDirectory);
  DosSearchRec found;
  bool present = FindConfig(found);
  bool rezerSearched = false;
  if (!present && ConfigDirectory.Length == 0) {
    PString rezer;
    DosGetEnv("REZER", rezer);
    PAssign(ConfigDirectory, rezer.Chars, rezer.Length > kRezerCharacters ? kRezerCharacters : rezer.Length);
    AddBackslash(ConfigDirectory);
    rezerSearched = ConfigDirectory.Length > 0;
    present = FindConfig(found);
  }
  bool result = false;
  AssignFile(ConfigFile, ConfigPath());
  if (!present) NoteNotFound(rezerSearched);
  if (present) {
    if (found.Size != kConfigSize) {
      char cause[160];
      std::snprintf(cause, sizeof cause,
                    "is %lu bytes long, where the configuration this program reads has 6858; run the board's CONFIG "
                    "program",
                    static_cast<unsigned long>(found.Size));
      VersionMismatchStop(cause);
    }
    DosCode opened = DosReset(ConfigFile, kConfigSize);
    if (opened == DosOk) {
      ConfigFileOpen = true;
      RUNTIME_CHECK(DosSeek(ConfigFile, 0));
      RUNTIME_CHECK(DosBlockRead(ConfigFile, ConfigRecord, 1));
      MultinodeMode = NodeTotal() > 1;
      TimerMethod = TimerMethodSetting();
      if (ConfigVersion() < 200) {
        char cause[160];
        std::snprintf(cause, sizeof cause, "is of version %d, older than this program reads; run the board's CONFIG program",
                      ConfigVersion());
        VersionMismatchStop(cause);
      }
      result = true;
    } else {
      // Opened for reading and writing, as the board's programs open it.
      NoteFileReason(ConfigFile.Name, FileUse::Open, opened);
    }
  }
  if (!result) CloseConfig();
  return result;
}

void CloseConfig() {
  if (!ConfigFileOpen) return;
  DosClose(ConfigFile);
  ConfigFileOpen = false;
}

const char* ConfigFileName() { return ConfigFile.Name; }

int16_t NodeTotal() { return GetInt16(ConfigRecord, kConfigNodeTotal); }
int16_t ConfigVersion() { return GetInt16(ConfigRecord, kConfigVersion); }
uint8_t TimerMethodSetting() { return GetByte(ConfigRecord, kConfigTimerMethodSetting); }

// A length byte above 45 would reach past the 46-byte field: only the
// first 45 characters are the path. DOS ends a file name at its first zero
// byte, so a zero inside the path would cut "ALIAS.SL2" off the name that
// the run creates anew and truncate whatever file the rest names (with a
// path of "USER.SL2" and a zero, USER.SL2 itself): the path ends there.
PString DataPath() {
  PString path;
  const uint8_t* field = ConfigRecord + kConfigDataPath;
  uint8_t length = FieldLength(field, kDataPathCapacity);
  for (uint8_t i = 0; i < length; ++i) {
    if (field[1 + i] == 0) {
      length = i;
      break;
    }
  }
  PAssign(path, reinterpret_cast<const char*>(field + 1), length);
  return path;
}
