// The program's gate, run as a separate process on boards in temporary
// directories: the command line, where CONFIG.SL2 is found (current
// directory, REZER, drive mapping, names in any case), the size and version
// tests, the data path, the user's break during a wait, and a console that
// cannot be written. Whole standard output compared byte for byte.
#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/signal_cases.h"
#include "tools/board_writer.h"

namespace {

const Lines& kBanner = BannerLines();
const Lines kNotFound = Join(kBanner, {"Could not open CONFIG.SL2"});
const Lines kMismatch = Join(kBanner, {"Version mismatch -- Please run CONFIG program"});
const Lines kTooOld = Join(kBanner, {"This program is only for use with Searchlight 3.5A+."});

Lines Explained(bool purge) { return PreambleLines(purge); }

std::string Padded(const std::string& text) { return text + std::string(26 - text.size(), ' '); }

// The whole output of a run over a board of one user.
Lines OneUserRun(const std::string& name, const std::string& alias, bool purge = false) {
  return Join(Explained(purge),
              {"Name: " + Padded(name) + "Alias: " + Padded(alias), "", "1 users processed", "1 aliases found"});
}

// A board of one user: CONFIG.SL2 (under `configName`) in configDir, its
// data path naming userDir as a host absolute path, USER.SL2 there.
void PutBoard(const std::string& configDir, const std::string& userDir, const std::string& alias,
              const std::string& configName = "CONFIG.SL2") {
  ConfigFields config;
  config.TimerMethod = 9;
  config.DataPath = userDir + "/";
  ASSERT_LE(config.DataPath.size(), 45u) << "temporary directory too deep for a data path";
  MakeDirectory(configDir);
  MakeDirectory(userDir);
  ASSERT_TRUE(WriteConfig(configDir + "/" + configName, config));
  ASSERT_TRUE(WriteUserFile(userDir + "/USER.SL2", {{"Board User", alias}}).Written);
}

// ---- Where CONFIG.SL2 is found ----------------------------------------

// root/cwd is the working directory; root/board a second board.
struct Scene {
  TempDir Root;
  std::string Cwd = Root / "cwd";
  std::string Board = Root / "board";
  ProcessOptions Options;
  Scene() {
    MakeDirectory(Cwd);
    Options.WorkingDirectory = Cwd;
    Options.UnsetEnv = {"REZER", "DOSDRIVE_X", "DOSDRIVE_Q"};
    Options.TimeoutSeconds = 30;
  }
  void Rezer(const std::string& value) { Options.SetEnv["REZER"] = value; }
  void HereBoard() { PutBoard(Cwd, Root / "here", "Here"); }
  void OtherBoard() { PutBoard(Board, Root / "there", "There"); }
};

enum class Found { Here, There, Nothing };

struct SearchCase {
  const char* Label;
  void (*Setup)(Scene&);
  Found Expect;
  // Not found: the reason's words on standard error, after its host path.
  std::string Cause = "";
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.Label; }

// REZER's first 60 characters name the board's directory; 10 more follow.
void SixtyCharacterRezer(Scene& s) {
  std::string dir = s.Root.Path + "/";
  ASSERT_LT(dir.size(), 60u);
  dir += std::string(60 - dir.size(), 'd');
  ASSERT_EQ(dir.size(), 60u);
  PutBoard(dir, s.Root / "there", "There");
  s.Rezer(dir + "XNOWHERE/X");  // 70 characters; only the first 60 count
}

const SearchCase kSearchCases[] = {
    {"CurrentDirectoryWinsAndRezerIsNotRead",
     [](Scene& s) {
       s.HereBoard();
       MakeDirectory(s.Board);
       ConfigFields bad;
       bad.Size = 100;
       ASSERT_TRUE(WriteConfig(s.Board + "/CONFIG.SL2", bad));
       s.Rezer(s.Board);
     },
     Found::Here},
    {"RezerWithoutSeparator", [](Scene& s) { s.OtherBoard(); s.Rezer(s.Board); }, Found::There},
    {"RezerEndingInBackslash", [](Scene& s) { s.OtherBoard(); s.Rezer(s.Board + "\\"); }, Found::There},
    {"RezerEndingInSlash", [](Scene& s) { s.OtherBoard(); s.Rezer(s.Board + "/"); }, Found::There},
    {"RezerIsAMappedDrive",
     [](Scene& s) {
       s.OtherBoard();
       s.Options.SetEnv["DOSDRIVE_X"] = s.Board;
       s.Rezer("X:");
     },
     Found::There},
    {"RezerOnAMappedDriveInOtherCase",
     [](Scene& s) {
       PutBoard(s.Board, s.Root / "there", "There", "Config.Sl2");
       s.Options.SetEnv["DOSDRIVE_X"] = s.Root.Path;
       s.Rezer("x:\\BOARD");
     },
     Found::There},
    {"RezerOnAnUnmappedDrive",
     [](Scene& s) {
       s.OtherBoard();
       s.Rezer("Q:\\BOARD");
     },
     Found::Nothing, "does not exist, and REZER names Q:\\BOARD\\CONFIG.SL2: " + UnmappedDriveCause('Q')},
    {"Rezer70CharactersFirst60Count", SixtyCharacterRezer, Found::There},
    {"LowerCaseNameInCurrentDirectory", [](Scene& s) { PutBoard(s.Cwd, s.Root / "here", "Here", "config.sl2"); },
     Found::Here},
    {"RezerUnset", [](Scene& s) { s.OtherBoard(); }, Found::Nothing, "does not exist, and REZER is not set"},
    {"RezerEmpty", [](Scene& s) { s.OtherBoard(); s.Rezer(""); }, Found::Nothing,
     "does not exist, and REZER is not set"},
    {"DirectoryNamedConfigIsPassedOver",
     [](Scene& s) {
       MakeDirectory(s.Cwd + "/CONFIG.SL2");
       s.OtherBoard();
       s.Rezer(s.Board);
     },
     Found::There},
    // Found by the search, refused by the read/write open: the search is
    // over, so REZER's board is not tried.
    {"ReadOnlyInCurrentDirectory",
     [](Scene& s) {
       s.HereBoard();
       ASSERT_EQ(chmod((s.Cwd + "/CONFIG.SL2").c_str(), 0444), 0);
       s.OtherBoard();
       s.Rezer(s.Board);
     },
     Found::Nothing, "is read-only"},
    {"ReadOnlyInRezer",
     [](Scene& s) {
       s.OtherBoard();
       ASSERT_EQ(chmod((s.Board + "/CONFIG.SL2").c_str(), 0444), 0);
       s.Rezer(s.Board);
     },
     Found::Nothing, "is read-only"},
};

class SearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchTest, FindsTheRightBoard) {
  Scene s;
  GetParam().Setup(s);
  if (HasFatalFailure()) return;
  ProcessResult r = RunProcess(ALIASIDX_BIN, {}, s.Options);
  Lines want;
  switch (GetParam().Expect) {
    case Found::Here: want = OneUserRun("Board User", "Here"); break;
    case Found::There: want = OneUserRun("Board User", "There"); break;
    case Found::Nothing: want = kNotFound; break;
  }
  // A night without an index must not look like a good one to a script.
  EXPECT_EQ(r.ExitCode, GetParam().Expect == Found::Nothing ? 1 : 0);
  EXPECT_EQ(r.Output, CrLf(want));
  if (GetParam().Expect == Found::Nothing) {
    // The file concerned by its host path (the first place searched, or
    // the file that was found and refused), then the cause.
    EXPECT_EQ(r.Errors.rfind("aliasidx: ", 0), 0u) << r.Errors;
    EXPECT_NE(r.Errors.find(std::string("CONFIG.SL2: ") + GetParam().Cause), std::string::npos) << r.Errors;
  } else {
    EXPECT_EQ(r.Errors, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Config, SearchTest, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- Size and version ---------------------------------------------------

struct GateCase {
  const char* Label;
  uint64_t Size;
  int16_t Version;
  int ExitCode;
  enum { Mismatch, TooOld, Runs } Outcome;
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.Label; }

const GateCase kGateCases[] = {
    {"OneByteShort", 6857, 300, 1, GateCase::Mismatch},
    {"OneByteLong", 6859, 300, 1, GateCase::Mismatch},
    {"LongerBy65536", 6858 + 65536, 300, 1, GateCase::Mismatch},
    {"LongerBy4GiB", 6858 + (uint64_t(1) << 32), 300, 1, GateCase::Mismatch},
    {"Version199", 6858, 199, 1, GateCase::Mismatch},
    {"VersionNegative", 6858, -300, 1, GateCase::Mismatch},
    {"Version200", 6858, 200, 1, GateCase::TooOld},
    {"Version299", 6858, 299, 1, GateCase::TooOld},
    {"Version300", 6858, 300, 0, GateCase::Runs},
    {"Version32767", 6858, 32767, 0, GateCase::Runs},
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, RefusesSizeAndVersionItDoesNotKnow) {
  const GateCase& c = GetParam();
  TempDir dir;
  ConfigFields config;
  config.TimerMethod = 9;
  config.ConfigVersion = c.Version;
  config.Size = c.Size < 65536 ? c.Size : 6858;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  if (c.Size >= 65536 && truncate((dir / "CONFIG.SL2").c_str(), static_cast<off_t>(c.Size)) != 0)
    GTEST_SKIP() << "no sparse file of " << c.Size << " bytes here";
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", {{"Board User", "Alias"}}).Written);
  Bytes user = ReadFileBytes(dir / "USER.SL2");
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.UnsetEnv = {"REZER"};
  ProcessResult r = RunProcess(ALIASIDX_BIN, {}, options);
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  switch (c.Outcome) {
    case GateCase::Mismatch: EXPECT_EQ(r.Output, CrLf(kMismatch)); break;
    case GateCase::TooOld: EXPECT_EQ(r.Output, CrLf(kTooOld)); break;
    case GateCase::Runs: EXPECT_EQ(r.Output, CrLf(OneUserRun("Board User", "Alias"))); break;
  }
  // A refused configuration leaves the board's files alone.
  EXPECT_EQ(FileExists(dir / "ALIAS.SL2"), c.Outcome == GateCase::Runs);
  EXPECT_EQ(ReadFileBytes(dir / "USER.SL2"), user);
}

INSTANTIATE_TEST_SUITE_P(Config, GateTest, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- The data path --------------------------------------------------------

struct DataPathCase {
  const char* Label;
  std::string Stored;   // the text of DataPath
  int LengthByte;       // -1: the text's own length
  std::string UserFile; // where USER.SL2 and ALIAS.SL2 must be, from the board
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const DataPathCase& c, std::ostream* os) { *os << c.Label; }

// A 44-character directory name plus the separator fills all 45 characters.
const std::string kLongDir(44, 'L');

const DataPathCase kDataPathCases[] = {
    {"Directory", "data/", -1, "data/"},
    {"PrefixAsStored", "pre-", -1, "pre-"},
    {"BackslashesAreSeparators", "data\\", -1, "data/"},
    {"LengthByteBeyondTheFieldTakes45", kLongDir + "/", 255, kLongDir + "/"},
    {"LengthByte46Takes45", kLongDir + "/", 46, kLongDir + "/"},
};

class DataPathTest : public ::testing::TestWithParam<DataPathCase> {};

TEST_P(DataPathTest, NamesTheDirectoryOfTheUserFile) {
  const DataPathCase& c = GetParam();
  TempDir dir;
  ConfigFields config;
  config.TimerMethod = 9;
  config.DataPath = c.Stored;
  config.RawDataPathLength = c.LengthByte;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  // Bytes behind the field are not part of the path, whatever the length
  // byte claims.
  Bytes image = ReadFileBytes(dir / "CONFIG.SL2");
  for (size_t i = ConfigDataPathAt + 1 + ConfigDataPathMax; i < ConfigDataPathAt + 256; ++i) image[i] = 'X';
  WriteFileBytes(dir / "CONFIG.SL2", image);
  std::string userDir = c.UserFile.substr(0, c.UserFile.rfind('/') + 1);
  if (!userDir.empty()) MakeDirectory(dir / userDir);
  ASSERT_TRUE(WriteUserFile(dir / (c.UserFile + "USER.SL2"), {{"Board User", "Alias"}}).Written);
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.UnsetEnv = {"REZER"};
  ProcessResult r = RunProcess(ALIASIDX_BIN, {}, options);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, CrLf(OneUserRun("Board User", "Alias")));
  EXPECT_TRUE(FileExists(dir / (c.UserFile + "ALIAS.SL2")));
  EXPECT_FALSE(FileExists(dir / "ALIAS.SL2"));
}

INSTANTIATE_TEST_SUITE_P(Config, DataPathTest, ::testing::ValuesIn(kDataPathCases),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- The user's break -------------------------------------------------------

// Another node holds USER.SL2's header, so the run's check of USER.SL2
// waits on the DOS clock; a break there ends it with 255 and prints
// nothing more.
class BreakTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(BreakTest, DuringALockWaitEndsWith255PrintingNothing) {
  TempDir dir;
  ConfigFields config;
  config.NodeTotal = 2;
  config.TimerMethod = 1;
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", {{"Board User", "Alias"}}).Written);
  Bytes user = ReadFileBytes(dir / "USER.SL2");
  std::optional<HeldLock> lock = HoldLock(dir / "USER.SL2");
  ASSERT_TRUE(lock.has_value());
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.UnsetEnv = {"REZER"};
  RunningProcess p = StartProcess(ALIASIDX_BIN, {}, options);
  // The explanation lines go out before the first wait.
  ASSERT_TRUE(WaitForLine(p, "Use -P to purge duplicate aliases from the user file"));
  ProcessResult r = FinishProcess(p, GetParam().Number);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(r.ExitCode, 255);
  EXPECT_EQ(r.Output, CrLf(Explained(false)));
  // The wait was USER.SL2's check, before any create: no index was cut.
  // The run guard went with the program.
  EXPECT_FALSE(FileExists(dir / "ALIAS.SL2"));
  EXPECT_TRUE(CanLockNow(dir / "USER.SL2", 1L << 32, 1));
  ReleaseLock(*lock);
  EXPECT_EQ(ReadFileBytes(dir / "USER.SL2"), user);
}

INSTANTIATE_TEST_SUITE_P(Break, BreakTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- A console that cannot be written -------------------------------------

// A run whose lines could not be written builds its index and ends with
// 3, never 0; the configuration's tested message ends the program with the
// write's error (101: nothing written).
struct FullCase {
  const char* Label;
  size_t ConfigSize;  // 0: no CONFIG.SL2
  int ExitCode;
};
// Named by its case in test listings, not by its bytes.
void PrintTo(const FullCase& c, std::ostream* os) { *os << c.Label; }

const FullCase kFullCases[] = {
    {"NotFoundStillEndsWith1", 0, 1},
    {"WholeRunEndsWith3", 6858, 3},
    {"MismatchMessageFailsWith101", 6857, 101},
};

class FullConsoleTest : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullConsoleTest, EndsAsItsWritesAreTested) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  if (GetParam().ConfigSize > 0) {
    ConfigFields config;
    config.TimerMethod = 9;
    config.Size = GetParam().ConfigSize;
    ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
    ASSERT_TRUE(WriteUserFile(dir / "USER.SL2", {{"Board User", "Alias"}}).Written);
  }
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.UnsetEnv = {"REZER"};
  std::vector<std::string> args = {"-c", "exec \"$@\" >/dev/full", "sh"};
  for (const std::string& word : ProgramUnderTest()) args.push_back(word);
  ProcessResult r = RunProcess("/bin/sh", args, options);
  EXPECT_EQ(r.ExitCode, GetParam().ExitCode);
  // Standard error still takes the reason.
  EXPECT_EQ(r.Errors.empty(), GetParam().ExitCode == 0) << r.Errors;
  // Only a board that passed the gate had its index made.
  EXPECT_EQ(FileExists(dir / "ALIAS.SL2"), GetParam().ConfigSize == 6858);
}

INSTANTIATE_TEST_SUITE_P(Config, FullConsoleTest, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return std::string(info.param.Label); });

}  // namespace
