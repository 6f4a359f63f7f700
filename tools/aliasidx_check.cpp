// aliasidx-check: verifies the record files of the board (USER.SL2,
// ALIAS.SL2) the way an operator needs after a crash, and serves the tests
// as an oracle. It reads the layout on its own and shares no code with the
// program's record-file and tree layers; only the DOS names of a board are
// resolved by the platform's own translation, so that they lead to the
// files the program uses.
//
// Usage: aliasidx-check FILE... [--name | --alias | --key OFFSET]
//        aliasidx-check --board [DIR]
//        aliasidx-check --help | --version
//   FILE mode: each FILE, a host path, is checked on its own. The key of
//   the tree is the length-prefixed field at byte 17 (--name, the name tree
//   of USER.SL2), 43 (--alias, the alias tree of ALIAS.SL2) or OFFSET.
//   Without an option: 43 when the file's base name (after the last
//   separator of the host's paths) is ALIAS.SL2 in any case, otherwise 17.
//   Board mode: CONFIG.SL2 in DIR (the data path then counts from DIR, as
//   if the program ran there), or without DIR where the program looks for
//   it (the current directory, then REZER's); USER.SL2 and ALIAS.SL2 through
//   its data path; both files checked, then compared (index_compare.h); and
//   whatever of the three files would make a run refuse the board before
//   it changes anything (see "What a run would refuse" below).
//
// The checks themselves are in record_check.h. Every name and file goes
// through the platform's host (platform/host.h), as in the program: the
// arguments, the environment and the names in the code page the program
// reads them in (on Windows the OEM code page, which the C run-time's argv
// and file names are not), and the files opened as the program opens them.
//
// Output, on standard output, lines ended by the host's line end (LF; CR
// LF on Windows) for a terminal or scripts: one "fault: ..." line per fault, the first
// 100 of them and then "... N more faults"; "warning: ..." lines for what
// the board tolerates (a Mark other than 10, a partial record at the end,
// which the record count ignores and the next extension overwrites, a key
// length byte above 25), capped the same way; "interrupted: ..." lines for
// a state that the board's write order leaves between two writes (a run
// killed there; record_check.h has the list); and the verdict of each file:
//   FILE: sound, N records, M in tree, K free
//   FILE: incomplete: an interrupted run, run aliasidx again
//   FILE: N faults            ("1 fault")
// Board mode adds a first line naming CONFIG.SL2 and the data path, the
// "incomplete: ..." and "foreign entry: ..." lines of the comparison and
// the board's verdict:
//   board: sound and whole, N aliases
//   board: incomplete: an interrupted run, run aliasidx again
//   board: F faults, M incomplete, K foreign entries
//   board: F faults; the index was not compared
//   board: F faults; the index was not compared: USER.SL2 was not read
//   board: F faults; the index was not compared: ALIAS.SL2 was not read
//   board: no index yet: HOSTPATH does not exist; a run of aliasidx makes it
//   board: USER.SL2 and ALIAS.SL2 were not checked: no data path was read from CONFIG.SL2
// and before the verdict, for each file that would make a run refuse,
//   board: aliasidx could not run: HOSTPATH CAUSE
// Exit code: 0 sound (warnings allowed) and, in board mode, a whole index;
// 1 faults (in any FILE) or an index that is not whole; 2 bad usage or a
// file that cannot be read (message on standard error, with its host path
// and its cause), or no board at all (no CONFIG.SL2); 3, in board mode, a
// board that a run of aliasidx would refuse, whatever the verdict and
// whatever could not be read (a script checking before the run).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/dos.h"
#include "platform/host.h"
#include "platform/operator_text.h"
#include "tools/index_compare.h"
#include "tools/layout.h"
#include "tools/record_check.h"

namespace {

// Of REZER, the program looks at the first 60 characters.
constexpr size_t RezerChars = 60;

constexpr int kExitSound = 0;
constexpr int kExitFaults = 1;
constexpr int kExitUnread = 2;
constexpr int kExitRunRefused = 3;
// A file, or a board, left between two writes of a run (record_check.h).
const char* const kInterruptedVerdict = "incomplete: an interrupted run, run aliasidx again";

const char* const UsageLines =
    "usage: aliasidx-check FILE... [--name | --alias | --key OFFSET]\n"
    "       aliasidx-check --board [DIR]\n"
    "       aliasidx-check --help | --version\n";

const char* const HelpText =
    "Checks the record files of the board (USER.SL2, ALIAS.SL2) and never changes them.\n"
    "\n"
    "  FILE...        host paths of record files, each checked on its own; the key\n"
    "                 is the alias for a file named ALIAS.SL2 (any case), else the name\n"
    "  --name         the key is the user name at byte 17 (USER.SL2)\n"
    "  --alias        the key is the alias at byte 43 (ALIAS.SL2)\n"
    "  --key OFFSET   the key field begins at byte OFFSET (9 to 65509)\n"
    "  --board [DIR]  the board whose CONFIG.SL2 lies in DIR, or without DIR the one\n"
    "                 aliasidx finds (the current directory, then REZER): checks its\n"
    "                 USER.SL2 and ALIAS.SL2 and whether ALIAS.SL2 holds exactly the\n"
    "                 aliases a run over USER.SL2 enters\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 sound (and a whole index), 1 faults, a file left by an\n"
    "interrupted run, or an index that is not whole or not made yet, 2 bad usage,\n"
    "a file that cannot be read or no CONFIG.SL2, 3 (--board) a board that\n"
    "aliasidx, run as this user, would refuse before it changes anything (the\n"
    "\"board: aliasidx could not run:\" lines say why). No locks are taken: check a\n"
    "board while aliasidx is not running.\n";

void Line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string Num(int64_t v) { return std::to_string(v); }

std::string Counted(long n, const char* one, const char* many) { return Num(n) + " " + (n == 1 ? one : many); }

// The whole file at a host path, opened for reading as the program opens
// it; 0, or the DOS error. Only a plain file is opened (a pipe or device
// under the name would hang or never end). Of a file beyond 32-bit
// offsets only the header is read (what a run reads of it before it
// stops); one that shrinks meanwhile is taken as far as it goes.
DosCode ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t& size) {
  host::Status status;
  DosCode code = host::StatusOfPath(path.c_str(), true, status);
  if (code != DosOk) return code;
  if (!status.Regular) return DosAccessDenied;
  host::Handle h = -1;
  code = host::Open(path.c_str(), host::Access::Read, false, false, h);
  if (code != DosOk) return code;
  int64_t length = 0;
  code = host::SizeOf(h, length);
  if (code == DosOk && length < 0) code = DosGeneralFailure;
  if (code == DosOk) {
    size = static_cast<uint64_t>(length);
    uint64_t want = size <= LargestRecordFile ? size : HeaderSize;
    bytes.resize(static_cast<size_t>(want));
    uint64_t at = 0;
    while (code == DosOk && at < want) {
      uint64_t moved = 0;
      code = host::MoveOnce(h, bytes.data() + at, at, want - at, false, moved);
      if (code == DosOk && moved == 0) {
        if (want == size) size = at;
        bytes.resize(static_cast<size_t>(at));
        break;
      }
      at += moved;
    }
  }
  host::Close(h);
  return code;
}

bool ParseOffset(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  value = v;
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "aliasidx-check: %s\n%s", why.c_str(), UsageLines);
  return 2;
}

int CannotRead(const std::string& what) {
  std::fprintf(stderr, "aliasidx-check: cannot read %s\n", what.c_str());
  return kExitUnread;
}

// ---- What the operator is told ----

// A text from the board's files, the environment or the command line,
// shown as aliasidx shows it (ShownByte): its control and non-ASCII bytes
// as \xHH, so that it cannot split a line or drive the terminal.
std::string Shown(const std::string& text) {
  std::string shown;
  for (char c : text) {
    char part[4];
    shown.append(part, ShownByte(static_cast<uint8_t>(c), part));
  }
  return shown;
}

bool IsSeparator(char c) { return c == '/' || c == host::kPathSeparator; }

// A host path that does not count from the current directory: from the
// root, or (where drive letters are the system's own) on a drive.
bool IsAbsolute(const std::string& path) {
  return (!path.empty() && IsSeparator(path[0])) || (!host::kMapsDriveLetters && path.size() >= 2 && path[1] == ':');
}

// The part of a host path after its last separator (or its drive).
std::string BaseName(const std::string& path) {
  size_t from = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (IsSeparator(path[i]) || (!host::kMapsDriveLetters && i == 1 && path[i] == ':')) from = i + 1;
  return path.substr(from);
}

// `name` within `directory`, with the separator the directory's own text
// uses (the operator's spelling; the host's where it has none).
std::string Joined(std::string directory, const std::string& name) {
  char separator = host::kPathSeparator;
  for (char c : directory)
    if (IsSeparator(c)) separator = c;
  while (directory.size() > 1 && IsSeparator(directory.back()) &&
         !(directory.size() == 3 && directory[1] == ':' && !host::kMapsDriveLetters))
    directory.pop_back();
  if (directory.empty() || IsSeparator(directory.back()) || directory.back() == ':') return directory + name;
  return directory + separator + name;
}

// The directory part of a host path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  std::string base = BaseName(path);
  std::string directory = path.substr(0, path.size() - base.size());
  while (directory.size() > 1 && IsSeparator(directory.back()) && directory[directory.size() - 2] != ':')
    directory.pop_back();
  return directory.empty() ? "." : directory;
}

// The host path from the root, for the operator to find the file: a
// relative one counts from the current directory ("." is that directory).
std::string Full(const std::string& host) {
  host::Path here;
  if (IsAbsolute(host) || !host::CurrentDirectory(here)) return Shown(host);
  return Shown(host == "." ? std::string(here.Text) : Joined(here.Text, host));
}

// The directory that holds a host path, from the root.
std::string FullDirectoryOf(const std::string& path) {
  std::string directory = DirectoryOf(path);
  host::Path here;
  if (directory == "." && host::CurrentDirectory(here)) return Shown(here.Text);
  return Full(directory);
}

std::string UserNamed() {
  char user[64];
  host::CurrentUserName(user);
  return user[0] == '\0' ? std::string("this user") : "user " + Shown(user);
}

// " (owner root, mode 0644)" where the host tells (mode 0000 too).
std::string Ownership(const host::PathFacts& facts) {
  if (facts.Owner[0] == '\0') return "";
  if (!facts.ModeKnown) return " (owner " + Shown(facts.Owner) + ")";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", facts.Mode);
  return " (owner " + Shown(facts.Owner) + ", mode " + mode + ")";
}

// What DOSDRIVE_X to set for a drive letter with no mapping, or that the
// drive does not exist where drive letters are the system's own.
std::string DriveCause(const std::string& dosName) {
  std::string letter = Upper(dosName.substr(0, 1));
  if (!host::kMapsDriveLetters) return "drive " + letter + ": does not exist on this machine";
  return "drive " + letter + ": is not mapped to a directory; set DOSDRIVE_" + letter +
         " to the directory that holds drive " + letter + ":'s files";
}

// Why the file at a host path could not be read (the DOS code of the
// failure), from what the host tells of the name.
std::string ReadCause(const std::string& path, DosCode code) {
  host::PathFacts facts;
  host::InquirePath(path.c_str(), facts);
  if (!facts.Exists && !facts.DirectoryExists) {
    host::PathFacts directory;
    host::InquirePath(DirectoryOf(path).c_str(), directory);
    return "its directory " + Full(DirectoryOf(path)) +
           (directory.LinkLoop ? " is a loop of symbolic links" : " does not exist");
  }
  if (facts.LinkLoop) return "is a loop of symbolic links";
  if (!facts.Exists || code == DosFileNotFound) return "does not exist";
  if (const char* cause = NotAFileCause(facts)) return cause;
  if (!facts.Regular) return "is not a plain file";
  if (!facts.MayRead) return UserNamed() + " may not read it" + Ownership(facts);
  return "DOS error " + Num(code);
}

// Prints the check's lines and the file's verdict under its label; gives
// its part of the exit code (0 or 1).
int Report(const RecordCheck& check, const std::string& label) {
  for (const std::string& line : check.Lines) Line(line);
  if (check.Sound() && check.Interrupted > 0) {
    Line(label + ": " + kInterruptedVerdict);
    return 1;
  }
  if (check.Sound()) {
    Line(label + ": sound, " + Num(check.Records) + " records, " + Num(check.InTree) + " in tree, " +
         Num(check.Free) + " free");
    return 0;
  }
  Line(label + ": " + Counted(check.Faults, "fault", "faults"));
  return 1;
}

// ---- FILE mode ----

int CheckFiles(const std::vector<std::string>& paths, bool keyGiven, uint32_t keyAt) {
  int worst = 0;
  for (const std::string& path : paths) {
    uint32_t key = keyAt;
    if (!keyGiven) key = Upper(BaseName(path)) == "ALIAS.SL2" ? kCheckAliasKey : kCheckNameKey;
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    DosCode code = ReadWholeFile(path, bytes, size);
    if (code != DosOk) {
      worst = CannotRead(Shown(path) + ": " + ReadCause(path, code));
      continue;
    }
    int result = Report(CheckRecordFile(bytes, size, key), path);
    if (result > worst) worst = result;
  }
  return worst;
}

// ---- Board mode ----

// The board's directory as the operator named it, or "" for the current one.
std::string BoardDirectory;

// Where a host path that the platform resolved lies, as the report's
// labels name it: a relative one within the board's directory as the
// operator named that.
std::string Where(const std::string& host) {
  if (BoardDirectory.empty() || IsAbsolute(host)) return Shown(host);
  return Shown(Joined(BoardDirectory, host));
}

// The program's AddBackslash: a directory that is not empty and ends in
// neither ":" nor a backslash gets one.
void AddBackslash(std::string& directory) {
  if (!directory.empty() && directory.back() != ':' && directory.back() != '\\') directory += '\\';
}

// The program's directory search for directory + "CONFIG.SL2": only a
// regular file matches. Gives its host path and size.
// `mapping` is what resolving the DOS name answered (15 for a drive with
// no mapping).
bool FindConfig(const std::string& directory, std::string& host, uint64_t& size, DosCode& mapping) {
  std::string dosName = directory + "CONFIG.SL2";
  host::Path out;
  mapping = host::ResolveDosPath(dosName.c_str(), out);
  if (mapping != DosOk) return false;
  host::Status status;
  if (host::StatusOfPath(out.Text, true, status) != DosOk || !status.Regular) return false;
  host = out.Text;
  size = status.Size;
  return true;
}

// DataPath: the length byte taken as at most 45, the text ending at its
// first zero byte, as the program reads it.
std::string DataPathOf(const std::vector<uint8_t>& config) {
  uint32_t length = config[ConfigDataPathAt];
  if (length > ConfigDataPathMax) length = ConfigDataPathMax;
  std::string path;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = config[ConfigDataPathAt + 1 + i];
    if (c == 0) break;
    path += static_cast<char>(c);
  }
  return path;
}

// Where a name that counts from the current directory counts from, for a
// message about a name the platform could not resolve.
std::string CountedFrom(const std::string& dosName) {
  host::Path here;
  if (IsAbsolute(dosName) || (dosName.size() >= 2 && dosName[1] == ':') || !host::CurrentDirectory(here)) return "";
  return " (counted from " + Shown(here.Text) + ")";
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "aliasidx-check: %s\n", message.c_str());
  return kExitUnread;
}

// Why the board's directory could not be entered.
std::string EnterCause(const std::string& directory, DosCode code) {
  host::PathFacts facts;
  host::InquirePath(directory.c_str(), facts);
  if (!facts.Exists) return "does not exist";
  if (!facts.Directory) return "is not a directory";
  if (code == DosAccessDenied) return UserNamed() + " may not enter it" + Ownership(facts);
  return "DOS error " + Num(code);
}

// Why the program's search found no CONFIG.SL2 (none in the current
// directory, which the caller says), from REZER.
std::string RezerCause(const std::string& rezer, const std::string& configDirectory, DosCode mapping) {
  if (rezer.empty()) return ", and REZER is not set";
  std::string named = ", nor in REZER's directory " + Shown(rezer.substr(0, RezerChars));
  if (mapping == DosInvalidDrive) return named + ": " + DriveCause(configDirectory);
  if (mapping == DosPathNotFound) return named + CountedFrom(configDirectory) + ", which does not exist";
  host::Path out;
  if (host::ResolveDosPath((configDirectory + "CONFIG.SL2").c_str(), out) != DosOk) return named;
  // The host's directory too where it reads otherwise.
  std::string shownRezer = Shown(rezer.substr(0, RezerChars));
  while (shownRezer.size() > 1 && (shownRezer.back() == '\\' || IsSeparator(shownRezer.back()))) shownRezer.pop_back();
  std::string where = Full(DirectoryOf(out.Text));
  if (where != shownRezer) named += " (" + where + ")";
  host::PathFacts facts;
  host::InquirePath(out.Text, facts);
  return facts.DirectoryExists ? named : named + ", which does not exist";
}

// ---- What a run would refuse ----
//
// A run refuses a board before it changes anything at the first of these
// it meets: CONFIG.SL2 of another size, not opened for reading and
// writing, or of a version too old; another copy holding the run guard;
// USER.SL2 not opened for reading and writing, or its bytes not a user
// file it can walk (UserFileRefusal); ALIAS.SL2 where the create must not
// or cannot make the index. The check meets them as the run does: it
// opens CONFIG.SL2 and USER.SL2 for reading and writing through the same
// file services, in the board's sharing mode (an append-only or immutable
// file answers only such an open), and ALIAS.SL2 as the create opens it,
// never through a link; it writes nothing, takes no lock, and asks the
// host about other opens' locks instead (the run guard, a node's header
// lock). A pipe or a device is never opened: the host's status of the
// name comes first. Each cause is in the run's words (the reasons of
// platform/reasons.cpp, bbsconfig/config.cpp, app/alias_run.cpp and
// tree/tree.cpp), without the run's advice to run this checker or to run
// as another user.

// Read and write, deny none: how the run opens every existing file.
constexpr uint8_t kRunFileMode = 0x42;

const char* const kReadOnlyCause = "is read-only; make it writable for the board";
const char* const kLinkCause =
    "is a link; aliasidx never cuts a file through a link: remove it, and ALIAS.SL2 is made anew";
const char* const kOtherNamesCause =
    "has another name as well (a hard link); aliasidx never cuts a file known under another name: remove the "
    "other name";
const char* const kGuardedFileCause = "is USER.SL2 itself under another name; ALIAS.SL2 must be a file of its own";
const char* const kHeaderLockedCause =
    "another node holds its header locked; run again once that node is done with it";
const char* const kRunGuardCause =
    "another copy of aliasidx is running on this board (it holds the file's run guard); let it end, then run "
    "again";
const char* const kEmptyDataPathHint =
    "CONFIG.SL2's data path is empty, so the board's files are looked for in the current directory, not in "
    "REZER's: run aliasidx in the board's directory, or give CONFIG.SL2 a data path";

// What stands under a name that is not a plain file.
std::string NotAFileCause(const std::string& host) {
  host::PathFacts facts;
  host::InquirePath(host.c_str(), facts);
  if (const char* cause = ::NotAFileCause(facts)) return cause;
  return facts.LinkLoop ? "is a loop of symbolic links" : "is not a plain file";
}

// Whether the file's own permission bits let the running user, its owner,
// read (4) or write (2) it: a refusal then comes from something else (an
// immutable file, say).
bool OwnerMay(const host::PathFacts& facts, unsigned bit) {
  char user[64];
  host::CurrentUserName(user);
  return facts.Owner[0] != '\0' && facts.Mode != 0 && std::string(user) == facts.Owner &&
         (facts.Mode & (bit << 6)) != 0;
}

// The cause of an open, or the create's open, that the host answered
// with access denied, from what the host tells of the name.
std::string DeniedCause(const std::string& host, bool create) {
  host::PathFacts facts;
  host::InquirePath(host.c_str(), facts);
  if (facts.ReadOnlyVolume) return "lies on a file system mounted read-only";
  if (!facts.Exists && create && !facts.DirectoryMayWrite) {
    host::PathFacts directory;
    host::InquirePath(DirectoryOf(host).c_str(), directory);
    if (directory.ReadOnlyVolume) return "lies on a file system mounted read-only";
    return UserNamed() + " may not make files in " + FullDirectoryOf(host);
  }
  if (facts.Exists && facts.Directory) return "is a directory, not a file";
  if (facts.Exists && !facts.MayRead && !OwnerMay(facts, 4)) return UserNamed() + " may not read it" + Ownership(facts);
  if (facts.Exists && facts.ReadOnlyFile) return kReadOnlyCause;
  if (facts.Exists && !facts.MayWrite && !OwnerMay(facts, 2))
    return UserNamed() + " may not write it" + Ownership(facts);
  return "cannot be opened for reading and writing: access denied (an append-only or immutable file, say)";
}

// The cause of an open or create that failed with the DOS code.
std::string OpenCause(const std::string& host, DosCode code, bool create) {
  switch (code) {
    case DosFileNotFound: return "does not exist";
    case DosPathNotFound: return "its directory " + FullDirectoryOf(host) + " does not exist";
    case DosAccessDenied: return DeniedCause(host, create);
    case DosTooManyOpenFiles: return "too many files are open";
    case DosWriteProtected: {
      host::PathFacts facts;
      host::InquirePath(host.c_str(), facts);
      return facts.ReadOnlyVolume ? "lies on a file system mounted read-only" : "the disk is write-protected";
    }
    case DosDriveNotReady: return "the drive or network share is not ready";
    default: return "DOS error " + Num(code);
  }
}

// Whether another open holds a lock over any of the bytes (at most a
// header's): the host's probe where locks are advisory (POSIX), else a read
// of them, which the system itself refuses where they are mandatory
// (Windows, whose probe refuses nothing). Neither takes a lock.
bool LockedByAnother(host::Handle h, uint64_t offset, uint64_t length) {
  if (host::TransferRefused(h, true, offset, length)) return true;
  uint8_t bytes[HeaderSize];
  uint64_t moved = 0;
  return host::MoveOnce(h, bytes, offset, length < HeaderSize ? length : HeaderSize, false, moved) == DosLockViolation;
}

// Whether another copy of aliasidx holds the run guard of the file, asked
// through a handle of the check's own, opened as a run opens the file for
// its guard. A file that does not open so holds no guard a run could meet.
bool RunGuardHeld(const std::string& host) {
  host::Handle h = -1;
  if (host::Open(host.c_str(), host::Access::ReadWrite, false, false, h) != DosOk) return false;
  bool held = LockedByAnother(h, kRunGuardOffset, kRunGuardLength);
  host::Close(h);
  return held;
}

// Why the run's open of an existing board file (CONFIG.SL2, USER.SL2) for
// reading and writing fails: "" when it opens. guard: the run takes its
// guard on this file first.
std::string OpenRefusal(const std::string& dosName, const std::string& host, bool guard) {
  host::Status status;
  DosCode code = host::StatusOfPath(host.c_str(), true, status);
  if (code != DosOk) return OpenCause(host, code, false);
  if (!status.Regular) return NotAFileCause(host);
  if (guard && RunGuardHeld(host)) return kRunGuardCause;
  DosFile f;
  AssignFile(f, dosName.c_str());
  code = DosReset(f, 1);
  if (code == DosOk) {
    DosClose(f);
    return "";
  }
  if (code == DosAccessDenied && DosLastRefusal() == Refusal::NotAFile) return NotAFileCause(host);
  if (code == DosAccessDenied && DosLastRefusal() == Refusal::ReadOnly) return kReadOnlyCause;
  // A check as root on a board another user owns or may write: the open,
  // the run's own, took that user's identity or refused as the run does.
  if (code == DosAccessDenied &&
      (DosLastRefusal() == Refusal::NoSingleOwner || DosLastRefusal() == Refusal::IdentityNotTaken))
    return DosRightsAccount();
  return OpenCause(host, code, false);
}

// Why the run's create of ALIAS.SL2 refuses: "" when it makes or cuts the
// file. The entry itself is looked at, then opened as the create opens it
// (reading and writing, never through a link); `missing` when there is
// none, which the create makes where this user may make a file. user:
// USER.SL2's identity, null when it has none.
std::string CreateRefusal(const std::string& host, const host::Identity* user, bool& missing) {
  missing = false;
  host::Status named;
  DosCode code = host::StatusOfPath(host.c_str(), false, named);
  if (code == DosFileNotFound) {
    missing = true;
    host::PathFacts facts;
    host::InquirePath(host.c_str(), facts);
    return facts.DirectoryMayWrite ? "" : DeniedCause(host, true);
  }
  if (code != DosOk) return OpenCause(host, code, true);
  if (named.Link) return kLinkCause;
  if (!named.Regular) return NotAFileCause(host);
  host::Handle h = -1;
  code = host::Open(host.c_str(), host::Access::ReadWrite, false, true, h);
  if (code != DosOk) return OpenCause(host, code, true);
  host::Status st;
  std::string refusal;
  if (host::StatusOf(h, st) != DosOk || !st.Regular) {
    refusal = NotAFileCause(host);
  } else if (st.Link) {
    refusal = kLinkCause;
  } else if (st.Links > 1) {
    refusal = kOtherNamesCause;
  } else if ((st.Attributes & kAttrReadOnly) != 0) {
    refusal = kReadOnlyCause;
  } else if (user != nullptr && st.Id == *user) {
    refusal = kGuardedFileCause;
  } else if (LockedByAnother(h, 0, HeaderSize)) {
    refusal = kHeaderLockedCause;
  }
  host::Close(h);
  return refusal;
}

// CONFIG.SL2's version as the run takes it: below 200 a mismatch, below
// 300 a board too old for the index.
std::string VersionRefusal(const std::vector<uint8_t>& config) {
  int16_t version = GetInt16(config.data(), ConfigVersionAt);
  if (version < 200)
    return "is of version " + Num(version) + ", older than this program reads; run the board's CONFIG program";
  if (version < 300) return "is of version " + Num(version) + "; this program needs a board of version 300 or later";
  return "";
}

// One of the board's files as the check found it.
struct BoardFile {
  std::string Dos;    // its DOS name, as the run builds it
  std::string Host;   // its host path; "" when the name leads nowhere
  std::string Named;  // how a refusal line names it
  std::vector<uint8_t> Bytes;
  uint64_t Size = 0;
  bool Read = false;       // Bytes holds it
  DosCode Unread = DosOk;  // else why not
  std::string Refusal;     // the run's cause; "" when a run gets past the file
};

// The board file of a DOS name, resolved as the run resolves it. A name
// the platform cannot resolve is a file the run cannot open: why is its
// refusal, and Named then ends in ":".
BoardFile Resolve(const std::string& dosName) {
  BoardFile file;
  file.Dos = dosName;
  host::Path out;
  DosCode code = host::ResolveDosPath(dosName.c_str(), out);
  if (code == DosOk) {
    file.Host = out.Text;
    file.Named = Full(file.Host);
    return file;
  }
  file.Named = Shown(dosName);
  if (code == DosInvalidDrive) {
    file.Refusal = DriveCause(dosName);
  } else if (code == DosPathNotFound) {
    file.Named += CountedFrom(dosName);
    file.Refusal = "a directory on its path does not exist";
  } else {
    file.Refusal = "DOS error " + Num(code);
  }
  file.Named += ":";
  return file;
}

void ReadIn(BoardFile& file) {
  file.Unread = ReadWholeFile(file.Host, file.Bytes, file.Size);
  file.Read = file.Unread == DosOk;
}

// The message of a board file that could not be read although a run gets
// past it: its host path from the root, and the DOS name too where the
// platform made another name of it.
void CannotReadBoardFile(const BoardFile& file) {
  std::string full = Full(file.Host);
  std::string label = file.Host == file.Dos ? full : full + " (" + Shown(file.Dos) + ")";
  CannotRead(label + ": " + ReadCause(file.Host, file.Unread));
}

int CheckBoard(bool directoryGiven, const std::string& directory) {
  FileMode = kRunFileMode;
  std::string configHost, configDirectory;
  uint64_t configSize = 0;
  DosCode mapping = DosOk;
  bool throughRezer = false;
  if (directoryGiven) {
    // The program's names are relative to its working directory: the
    // board's directory stands in for it.
    DosCode entered = host::EnterDirectory(directory.c_str());
    if (entered != DosOk) return Fail("cannot enter " + Shown(directory) + ": " + EnterCause(directory, entered));
    BoardDirectory = directory;
    if (!FindConfig("", configHost, configSize, mapping)) return Fail("no CONFIG.SL2 in " + Shown(directory));
  } else if (!FindConfig("", configHost, configSize, mapping)) {
    PString value;
    host::GetEnv("REZER", value);
    std::string rezer(value.Chars, value.Length);
    configDirectory = rezer.substr(0, RezerChars);
    AddBackslash(configDirectory);
    if (!FindConfig(configDirectory, configHost, configSize, mapping)) {
      host::Path here;
      std::string current = host::CurrentDirectory(here) ? " " + Shown(here.Text) : "";
      return Fail("no CONFIG.SL2 in the current directory" + current + RezerCause(rezer, configDirectory, mapping));
    }
    throughRezer = true;
  }
  std::vector<std::string> refusals;
  auto refused = [&](const BoardFile& file) {
    if (!file.Refusal.empty()) refusals.push_back("board: aliasidx could not run: " + file.Named + " " + file.Refusal);
  };

  // CONFIG.SL2: the run's search gives its size, which is judged before
  // any open.
  BoardFile config;
  config.Dos = configDirectory + "CONFIG.SL2";
  config.Host = configHost;
  config.Named = Full(configHost);
  config.Size = configSize;
  if (configSize == ConfigFileSize) {
    config.Refusal = OpenRefusal(config.Dos, config.Host, false);
    ReadIn(config);
  }
  if (config.Size != ConfigFileSize) {
    config.Read = false;
    config.Refusal = "is " + Num(static_cast<int64_t>(config.Size)) +
                     " bytes long, where the configuration this program reads has 6858; run the board's CONFIG "
                     "program";
  }
  if (!config.Read) {
    if (config.Refusal.empty()) return CannotRead(Full(configHost) + ": " + ReadCause(configHost, config.Unread));
    refused(config);
    Line(refusals.front());
    Line("board: USER.SL2 and ALIAS.SL2 were not checked: no data path was read from CONFIG.SL2");
    return kExitRunRefused;
  }
  if (config.Refusal.empty()) config.Refusal = VersionRefusal(config.Bytes);

  std::string dataPath = DataPathOf(config.Bytes);
  BoardFile user = Resolve(dataPath + "USER.SL2");
  host::Status userStatus;
  bool userExists = false;
  if (!user.Host.empty()) {
    user.Refusal = OpenRefusal(user.Dos, user.Host, true);
    userExists = host::StatusOfPath(user.Host.c_str(), true, userStatus) == DosOk;
    if (!userExists && throughRezer && dataPath.empty()) user.Refusal += std::string("; ") + kEmptyDataPathHint;
    if (userExists) ReadIn(user);
    if (user.Read && user.Refusal.empty()) user.Refusal = UserFileRefusal(user.Bytes, user.Size);
  }
  // ALIAS.SL2 lies in USER.SL2's directory: a name that leads nowhere
  // leads nowhere for both, and USER.SL2's line says why.
  BoardFile alias = Resolve(dataPath + "ALIAS.SL2");
  bool noIndex = false;
  if (alias.Host.empty()) {
    alias.Refusal.clear();
  } else {
    alias.Refusal = CreateRefusal(alias.Host, userExists ? &userStatus.Id : nullptr, noIndex);
    if (!noIndex) ReadIn(alias);
  }
  for (const BoardFile* file : {&config, &user, &alias}) refused(*file);
  // A file that could not be read although a run gets past it.
  bool unread = false;
  for (const BoardFile* file : {&user, &alias}) {
    if (file->Host.empty() || file->Read || !file->Refusal.empty() || (file == &alias && noIndex)) continue;
    CannotReadBoardFile(*file);
    unread = true;
  }
  if (unread && refusals.empty()) return kExitUnread;

  // What would keep a run from starting is told before the verdict.
  auto verdict = [&](const std::string& line, int code) {
    for (const std::string& refusal : refusals) Line(refusal);
    Line(line);
    return refusals.empty() ? code : kExitRunRefused;
  };
  Line("board: " + Where(configHost) + ", data path \"" + Shown(dataPath) + "\"");
  RecordCheck userCheck, aliasCheck;
  if (user.Read) {
    userCheck = CheckRecordFile(user.Bytes, user.Size, kCheckNameKey);
    Report(userCheck, Where(user.Host));
  }
  if (alias.Read) {
    aliasCheck = CheckRecordFile(alias.Bytes, alias.Size, kCheckAliasKey);
    Report(aliasCheck, Where(alias.Host));
  }
  long faults = userCheck.Faults + aliasCheck.Faults;
  auto notCompared = [&](const char* why) {
    return "board: " + Counted(faults, "fault", "faults") + "; the index was not compared" + why;
  };
  if (!user.Read) return verdict(notCompared(": USER.SL2 was not read"), kExitFaults);
  if (noIndex) {
    // A new board, or one whose index was removed: USER.SL2 alone.
    std::string index = Where(alias.Host);
    if (userCheck.Faults > 0)
      return verdict("board: " + Counted(userCheck.Faults, "fault", "faults") + "; no " + index + " to compare",
                     kExitFaults);
    return verdict("board: no index yet: " + index + " does not exist; a run of aliasidx makes it", kExitFaults);
  }
  if (!alias.Read) return verdict(notCompared(": ALIAS.SL2 was not read"), kExitFaults);
  // A USER.SL2 that a run refuses was not left so by a run of aliasidx,
  // whatever it looks like, and no run again makes the board whole.
  bool interrupted = (user.Refusal.empty() ? userCheck.Interrupted : 0) + aliasCheck.Interrupted > 0;
  bool comparable = userCheck.RecordsRead && aliasCheck.RecordsRead;
  if (comparable && GetWord(user.Bytes.data(), 2) != UserRecordSize) {
    Line("fault: board: USER.SL2's RecordSize is " + Num(GetWord(user.Bytes.data(), 2)) +
         "; a run reads only 256-byte records and refuses the file");
    ++faults;
    comparable = false;
  }
  if (!comparable)
    return verdict(faults == 0 && interrupted ? std::string("board: ") + kInterruptedVerdict : notCompared(""),
                   kExitFaults);
  IndexComparison comparison = CompareIndex(user.Bytes, userCheck, alias.Bytes, aliasCheck);
  for (const std::string& line : comparison.Lines) Line(line);
  if (faults == 0 && interrupted) return verdict(std::string("board: ") + kInterruptedVerdict, kExitFaults);
  if (faults == 0 && comparison.Whole())
    return verdict("board: sound and whole, " + Counted(comparison.Entered, "alias", "aliases"), kExitSound);
  return verdict("board: " + Counted(faults, "fault", "faults") + ", " + Num(comparison.Missing) + " incomplete, " +
                     Counted(comparison.Foreign, "foreign entry", "foreign entries"),
                 kExitFaults);
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as the host's names read them (on Windows in the OEM
  // code page, not the C run-time's ANSI argv).
  std::vector<std::string> args;
  int count = host::CommandArgumentCount(argc);
  for (int i = 1; i < count; ++i) {
    host::Path text;
    switch (host::CommandArgument(argc, argv, i, text)) {
      case host::ArgumentText::Given: args.push_back(text.Text); break;
      case host::ArgumentText::TooLong: return Usage("argument " + Num(i) + " is too long for a name");
      case host::ArgumentText::CharacterLacking:
        return Usage("argument " + Num(i) +
                     " holds a character that the OEM code page lacks, so it names no file the board's DOS "
                     "programs reach");
    }
  }
  std::vector<std::string> paths;
  bool keyGiven = false;
  uint32_t keyAt = kCheckNameKey;
  bool board = false, directoryGiven = false;
  std::string directory;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") {
      std::fputs(UsageLines, stdout);
      std::fputs(HelpText, stdout);
      return 0;
    } else if (arg == "--version") {
      std::fputs("aliasidx-check " ALIASIDX_VERSION "\n", stdout);
      return 0;
    } else if (arg == "--board") {
      if (board) return Usage("only one --board");
      board = true;
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
        directoryGiven = true;
        directory = args[++i];
      }
    } else if (arg == "--name" || arg == "--alias") {
      if (keyGiven) return Usage("only one of --name, --alias, --key");
      keyGiven = true;
      keyAt = arg == "--name" ? kCheckNameKey : kCheckAliasKey;
    } else if (arg == "--key") {
      if (keyGiven) return Usage("only one of --name, --alias, --key");
      if (i + 1 >= args.size() || !ParseOffset(args[i + 1], keyAt) || keyAt < LinksEnd || keyAt > 65535 - KeyFieldSize)
        return Usage("--key needs a byte offset from 9 to 65509");
      keyGiven = true;
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + Shown(arg));
    } else {
      paths.push_back(arg);
    }
  }
  if (board) {
    if (!paths.empty()) return Usage("--board checks the board's own files and takes no FILE");
    if (keyGiven) return Usage("--board chooses the keys itself: no --name, --alias or --key");
    if (directoryGiven && directory.empty()) return Usage("--board needs a DIR that is not empty");
    return CheckBoard(directoryGiven, directory);
  }
  if (paths.empty()) return Usage("no FILE given");
  return CheckFiles(paths, keyGiven, keyAt);
}
