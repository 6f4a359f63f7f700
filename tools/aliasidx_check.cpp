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
//   Without an option: 43 when the file's base name is ALIAS.SL2 in any
//   case, otherwise 17.
//   Board mode: CONFIG.SL2 in DIR (the data path then counts from DIR, as
//   if the program ran there), or without DIR where the program looks for
//   it (the current directory, then REZER's); USER.SL2 and ALIAS.SL2 through
//   its data path; both files checked, then compared (index_compare.h).
//
// The checks themselves are in record_check.h.
//
// Output, on standard output, lines ended by LF (a host tool, read in a
// Linux terminal or by scripts): one "fault: ..." line per fault, the first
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
// Exit code: 0 sound (warnings allowed) and, in board mode, a whole index;
// 1 faults (in any FILE) or an index that is not whole; 2 bad usage or a
// file that cannot be read (message on standard error).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/dos.h"
#include "platform/host.h"
#include "tools/index_compare.h"
#include "tools/layout.h"
#include "tools/record_check.h"

namespace {

// Of REZER, the program looks at the first 60 characters.
constexpr size_t RezerChars = 60;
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
    "interrupted run, or an index that is not whole, 2 bad usage or a file that\n"
    "cannot be read. No locks are taken: check a board while aliasidx is not\n"
    "running.\n";

void Line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string Num(int64_t v) { return std::to_string(v); }

std::string Counted(long n, const char* one, const char* many) { return Num(n) + " " + (n == 1 ? one : many); }

// The whole file; false when it cannot be opened or read. A file beyond
// 32-bit offsets is refused before it is read into memory.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t& size) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::streamoff end = in.tellg();
  if (end < 0) return false;
  size = static_cast<uint64_t>(end);
  if (size > 0x7FFFFFFFull) return true;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return false;
  return true;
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
  return 2;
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
    if (!keyGiven) {
      size_t slash = path.find_last_of('/');
      std::string base = Upper(slash == std::string::npos ? path : path.substr(slash + 1));
      key = base == "ALIAS.SL2" ? kCheckAliasKey : kCheckNameKey;
    }
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    if (!ReadWholeFile(path, bytes, size)) {
      CannotRead(path);
      worst = 2;
      continue;
    }
    int result = Report(CheckRecordFile(bytes, size, key), path);
    if (result > worst) worst = result;
  }
  return worst;
}

// ---- Board mode ----

// A text from the board's files or the environment, shown with its control
// and non-ASCII bytes as \xHH so that it cannot drive the terminal.
std::string Shown(const std::string& text) {
  std::string shown;
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      shown += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      shown += hex;
    }
  }
  return shown;
}

// The board's directory as the operator named it, or "" for the current one.
std::string BoardDirectory;

// Where a host path that the platform resolved lies, for the operator: a
// relative one counts from the board's directory.
std::string Where(const std::string& host) {
  if (BoardDirectory.empty() || (!host.empty() && host[0] == '/')) return Shown(host);
  std::string dir = BoardDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return Shown(dir == "/" ? dir + host : dir + "/" + host);
}

// The program's AddBackslash: a directory that is not empty and ends in
// neither ":" nor a backslash gets one.
void AddBackslash(std::string& directory) {
  if (!directory.empty() && directory.back() != ':' && directory.back() != '\\') directory += '\\';
}

// The program's directory search for directory + "CONFIG.SL2": only a
// regular file matches. Gives its host path and size.
bool FindConfig(const std::string& directory, std::string& host, uint64_t& size) {
  std::string dosName = directory + "CONFIG.SL2";
  host::Path out;
  if (host::ResolveDosPath(dosName.c_str(), out) != DosOk) return false;
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(out.Text, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  uintmax_t bytes = std::filesystem::file_size(out.Text, error);
  if (error) return false;
  host = out.Text;
  size = bytes;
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

// Resolves and reads one of the board's files by its DOS name; false after
// the message.
bool ReadBoardFile(const std::string& dosName, std::string& host, std::vector<uint8_t>& bytes, uint64_t& size) {
  host::Path out;
  uint16_t code = host::ResolveDosPath(dosName.c_str(), out);
  if (code == DosInvalidDrive) {
    std::string letter = Upper(dosName.substr(0, 1));
    CannotRead(Shown(dosName) + ": drive " + letter + ": is not mapped (no DOSDRIVE_" + letter + ")");
    return false;
  }
  if (code == DosPathNotFound) {
    CannotRead(Shown(dosName) + ": a directory on its path is missing");
    return false;
  }
  if (code != DosOk) {
    CannotRead(Shown(dosName) + ": DOS error " + Num(code));
    return false;
  }
  host = out.Text;
  if (!ReadWholeFile(host, bytes, size)) {
    std::string where = Where(host);
    CannotRead(where == Shown(dosName) ? where : Shown(dosName) + " (" + where + ")");
    return false;
  }
  return true;
}

int CheckBoard(bool directoryGiven, const std::string& directory) {
  std::string configHost;
  uint64_t configSize = 0;
  if (directoryGiven) {
    // The program's names are relative to its working directory: the
    // board's directory stands in for it.
    std::error_code error;
    std::filesystem::current_path(directory, error);
    if (error) {
      std::fprintf(stderr, "aliasidx-check: cannot enter %s\n", directory.c_str());
      return 2;
    }
    BoardDirectory = directory;
    if (!FindConfig("", configHost, configSize)) {
      std::fprintf(stderr, "aliasidx-check: no CONFIG.SL2 in %s\n", directory.c_str());
      return 2;
    }
  } else if (!FindConfig("", configHost, configSize)) {
    const char* rezer = std::getenv("REZER");
    std::string configDirectory = rezer == nullptr ? "" : std::string(rezer).substr(0, RezerChars);
    AddBackslash(configDirectory);
    if (!FindConfig(configDirectory, configHost, configSize)) {
      std::fprintf(stderr, "aliasidx-check: no CONFIG.SL2 in the current directory or in REZER's directory\n");
      return 2;
    }
  }
  std::vector<uint8_t> config;
  if (configSize == ConfigFileSize && !ReadWholeFile(configHost, config, configSize)) return CannotRead(Where(configHost));
  if (configSize != ConfigFileSize) {
    std::fprintf(stderr, "aliasidx-check: %s is %llu bytes, not the 6858 bytes of CONFIG.SL2\n",
                 Where(configHost).c_str(), static_cast<unsigned long long>(configSize));
    return 2;
  }

  std::string dataPath = DataPathOf(config);
  std::string userHost, aliasHost;
  std::vector<uint8_t> user, alias;
  uint64_t userSize = 0, aliasSize = 0;
  if (!ReadBoardFile(dataPath + "USER.SL2", userHost, user, userSize)) return 2;
  if (!ReadBoardFile(dataPath + "ALIAS.SL2", aliasHost, alias, aliasSize)) return 2;

  Line("board: " + Where(configHost) + ", data path \"" + Shown(dataPath) + "\"");
  RecordCheck userCheck = CheckRecordFile(user, userSize, kCheckNameKey);
  RecordCheck aliasCheck = CheckRecordFile(alias, aliasSize, kCheckAliasKey);
  Report(userCheck, Where(userHost));
  Report(aliasCheck, Where(aliasHost));
  long faults = userCheck.Faults + aliasCheck.Faults;
  bool interrupted = userCheck.Interrupted + aliasCheck.Interrupted > 0;
  bool comparable = userCheck.RecordsRead && aliasCheck.RecordsRead;
  if (comparable && GetWord(user.data(), 2) != UserRecordSize) {
    Line("fault: board: USER.SL2's RecordSize is " + Num(GetWord(user.data(), 2)) +
         "; a run reads only 256-byte records and refuses the file");
    ++faults;
    comparable = false;
  }
  if (!comparable) {
    Line(faults == 0 && interrupted ? std::string("board: ") + kInterruptedVerdict
                                    : "board: " + Counted(faults, "fault", "faults") + "; the index was not compared");
    return 1;
  }
  IndexComparison comparison = CompareIndex(user, userCheck, alias, aliasCheck);
  for (const std::string& line : comparison.Lines) Line(line);
  if (faults == 0 && interrupted) {
    Line(std::string("board: ") + kInterruptedVerdict);
    return 1;
  }
  if (faults == 0 && comparison.Whole()) {
    Line("board: sound and whole, " + Counted(comparison.Entered, "alias", "aliases"));
    return 0;
  }
  Line("board: " + Counted(faults, "fault", "faults") + ", " + Num(comparison.Missing) + " incomplete, " +
       Counted(comparison.Foreign, "foreign entry", "foreign entries"));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool keyGiven = false;
  uint32_t keyAt = kCheckNameKey;
  bool board = false, directoryGiven = false;
  std::string directory;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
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
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        directoryGiven = true;
        directory = argv[++i];
      }
    } else if (arg == "--name" || arg == "--alias") {
      if (keyGiven) return Usage("only one of --name, --alias, --key");
      keyGiven = true;
      keyAt = arg == "--name" ? kCheckNameKey : kCheckAliasKey;
    } else if (arg == "--key") {
      if (keyGiven) return Usage("only one of --name, --alias, --key");
      if (i + 1 >= argc || !ParseOffset(argv[i + 1], keyAt) || keyAt < LinksEnd || keyAt > 65535 - KeyFieldSize)
        return Usage("--key needs a byte offset from 9 to 65509");
      keyGiven = true;
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + arg);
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
