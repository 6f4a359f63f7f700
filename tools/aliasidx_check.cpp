// aliasidx-check: verifies a record file of the board (USER.SL2, ALIAS.SL2)
// the way an operator needs after a crash, and serves the tests as an
// oracle. It reads the layout on its own and shares no code with the
// program's record-file and tree layers.
//
// Usage: aliasidx-check FILE [--name | --alias | --key OFFSET]
//   The key of the tree is the length-prefixed field at byte 17 (--name,
//   the name tree of USER.SL2), 43 (--alias, the alias tree of ALIAS.SL2) or
//   OFFSET. Without an option: 43 when the file's base name is ALIAS.SL2 in
//   any case, otherwise 17.
//
// The checks themselves are in record_check.h.
//
// Output, on standard output, lines ended by LF (a host tool, read in a
// Linux terminal or by scripts): one "fault: ..." line per fault, the first
// 100 of them and then "... N more faults"; "warning: ..." lines for what
// the board tolerates (a Mark other than 10, a partial record at the end,
// which the record count ignores and the next extension overwrites, a key
// length byte above 25), capped the same way; and the verdict:
//   FILE: sound, N records, M in tree, K free
//   FILE: N faults            ("1 fault")
// Exit code: 0 sound (warnings allowed), 1 faults, 2 bad usage or a file
// that cannot be read (message on standard error).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/record_check.h"

namespace {

constexpr uint32_t LinksEnd = 9;
constexpr uint32_t KeyFieldSize = 26;

void Line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string Num(int64_t v) { return std::to_string(v); }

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
  std::fprintf(stderr, "aliasidx-check: %s\nusage: aliasidx-check FILE [--name | --alias | --key OFFSET]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool keyGiven = false;
  uint32_t keyAt = kCheckNameKey;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--name" || arg == "--alias") {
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
    } else if (path.empty()) {
      path = arg;
    } else {
      return Usage("only one FILE");
    }
  }
  if (path.empty()) return Usage("no FILE given");
  if (!keyGiven) {
    size_t slash = path.find_last_of('/');
    std::string base = Upper(slash == std::string::npos ? path : path.substr(slash + 1));
    keyAt = base == "ALIAS.SL2" ? kCheckAliasKey : kCheckNameKey;
  }

  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  if (!ReadWholeFile(path, bytes, size)) {
    std::fprintf(stderr, "aliasidx-check: cannot read %s\n", path.c_str());
    return 2;
  }

  RecordCheck check = CheckRecordFile(bytes, size, keyAt);
  for (const std::string& line : check.Lines) Line(line);
  if (check.Sound()) {
    Line(path + ": sound, " + Num(check.Records) + " records, " + Num(check.InTree) + " in tree, " +
         Num(check.Free) + " free");
    return 0;
  }
  Line(path + ": " + Num(check.Faults) + (check.Faults == 1 ? " fault" : " faults"));
  return 1;
}
