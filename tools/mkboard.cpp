// mkboard: writes a board's CONFIG.SL2 and USER.SL2 into a directory, for a
// demo, the tests and the benchmarks.
//
// Its options are kUsage and kOptions below, which `mkboard --help` prints
// on standard output (exit code 0). A board written prints one summary
// line (LF), exit code 0; bad arguments or a failed write, a message and
// the usage on standard error, exit code 2.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/board_writer.h"

namespace {

// Fail prints this on standard error after its message, while --help prints it on standard output
// ahead of kOptions. The ranges and defaults told in kOptions are set separately in main, so a
// change to one needs the other.
const char kUsage[] =
    "usage: mkboard DIR [--sample] [--users N] [--seed S] [--ascending] [--nodes N] "
    "[--version V] [--timer T] [--datapath TEXT]\n";

const char kOptions[] =
    "Writes a board's CONFIG.SL2 and USER.SL2 into DIR (created when missing).\n"
    "  --sample      the dozen users of the sample board (the default)\n"
    "  --users N     N generated users (0..1000000), random order, about 10%\n"
    "                duplicate aliases and 5% aliases equal to a name\n"
    "  --seed S      the generator's seed (default 1)\n"
    "  --ascending   names and aliases in ascending order (a chain of a tree)\n"
    "  --nodes N     NodeTotal (default 1)\n"
    "  --version V   ConfigVersion (default 300)\n"
    "  --timer T     TimerMethodSetting (default 1)\n"
    "  --datapath TEXT  DataPath as stored, at most 45 characters (default\n"
    "                empty: the current directory)\n"
    "  --help        this text\n";

// Only reports: the caller has to return the result for the program to stop with exit code 2.
int Fail(const std::string& why) {
  std::fprintf(stderr, "mkboard: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// A decimal number within [low, high]; a leading "-" only when low < 0.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  // A lone "-" has no digits left and is refused here. Leading zeros count towards the 19
  // characters.
  if (i >= text.size() || text.size() - i > 19) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Dividing back gives v only when the step did not wrap around.
    if (next / 10 != v) return false;
    v = next;
  }
  // Has to come before the casts: 9999999999999999999 has 19 digits and fits uint64_t, but lies
  // above INT64_MAX. The limit also keeps the negation below from overflowing.
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  int64_t s = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (s < low || s > high) return false;
  value = s;
  return true;
}

}  // namespace

// Parses all arguments before touching the disk, then creates the directory, writes CONFIG.SL2 and
// lastly USER.SL2. A failure at USER.SL2 leaves the new CONFIG.SL2 behind.
int main(int argc, char** argv) {
  std::string dir;
  bool sample = false, ascending = false, usersGiven = false, seedGiven = false;
  int64_t users = 0, seed = 1, nodes = 1, version = 300, timer = 1;
  ConfigFields config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Reads the argument after the option and steps i past it only when it parsed. It may begin
    // with "-", so "--nodes -5" stores -5.
    auto value = [&](const char* what, int64_t low, int64_t high, int64_t& out) {
      if (i + 1 >= argc) return false;
      if (!ParseNumber(argv[i + 1], low, high, out)) return false;
      ++i;
      (void)what;
      return true;
    };
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kOptions, stdout);
      // Arguments after --help are not looked at, but a bad one before it has already failed. The
      // flush brings out a failed write while the exit code can still tell it.
      return std::fflush(stdout) == 0 ? 0 : 2;
    } else if (arg == "--sample") {
      sample = true;
    } else if (arg == "--ascending") {
      ascending = true;
    } else if (arg == "--users") {
      if (!value("users", 0, 1000000, users)) return Fail("--users needs a number from 0 to 1000000");
      usersGiven = true;
    } else if (arg == "--seed") {
      if (!value("seed", 0, INT64_MAX, seed)) return Fail("--seed needs a number of 0 or more");
      seedGiven = true;
    } else if (arg == "--nodes") {
      if (!value("nodes", INT16_MIN, INT16_MAX, nodes)) return Fail("--nodes needs a number from -32768 to 32767");
    } else if (arg == "--version") {
      if (!value("version", INT16_MIN, INT16_MAX, version)) return Fail("--version needs a number from -32768 to 32767");
    } else if (arg == "--timer") {
      if (!value("timer", 0, 255, timer)) return Fail("--timer needs a number from 0 to 255");
    } else if (arg == "--datapath") {
      if (i + 1 >= argc) return Fail("--datapath needs a text");
      config.DataPath = argv[++i];
      // Refused here because the writer would otherwise cut the text to 45 without a word.
      if (config.DataPath.size() > ConfigDataPathMax) return Fail("--datapath holds at most 45 characters");
    } else if (!arg.empty() && arg[0] == '-') {
      return Fail("unknown option " + arg);
    } else if (dir.empty()) {
      dir = arg;
    } else {
      return Fail("only one DIR");
    }
  }
  // These checks wait for the end of the loop so that the order of the options does not matter.
  if (dir.empty()) return Fail("no DIR given");
  if (sample && usersGiven) return Fail("--sample and --users exclude each other");
  if (!usersGiven && (ascending || seedGiven)) return Fail("--ascending and --seed need --users");

  std::error_code error;
  // A directory that already exists is no error.
  std::filesystem::create_directories(dir, error);
  if (error) return Fail("cannot create " + dir);

  // The ranges checked while parsing make these three casts lossless.
  config.NodeTotal = static_cast<int16_t>(nodes);
  config.ConfigVersion = static_cast<int16_t>(version);
  config.TimerMethod = static_cast<uint8_t>(timer);
  std::string configPath = dir + "/CONFIG.SL2", userPath = dir + "/USER.SL2";
  if (!WriteConfig(configPath, config)) return Fail("cannot write " + configPath);

  std::vector<BoardUser> board;
  // Tests the flag and not the number, so "--users 0" writes a board without users instead of the
  // sample.
  if (usersGiven) {
    GenerateOptions options;
    options.Ascending = ascending;
    board = GenerateBoard(static_cast<int32_t>(users), static_cast<uint64_t>(seed), options);
  } else {
    board = SampleBoard();
  }
  UserFileReport report = WriteUserFile(userPath, board);
  if (!report.Written) return Fail("cannot write " + userPath);

  std::printf("mkboard: %s: %d records, %d live, %d in name tree (depth %d), %d free, %d duplicate names; "
              "nodes %d, version %d, timer %d, datapath \"%s\"\n",
              dir.c_str(), report.Records, report.Live, report.InTree, report.Depth, report.Free,
              static_cast<int>(report.DuplicateNames.size()), static_cast<int>(nodes), static_cast<int>(version),
              static_cast<int>(timer), config.DataPath.c_str());
  return 0;
}
