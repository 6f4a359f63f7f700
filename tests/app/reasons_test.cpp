// Why, on standard error: the reason line of each slip an operator makes
// with a board, through the real program on real boards, the whole line
// checked, and standard output the board's lines as they always were;
// names from outside (CONFIG.SL2, the environment, the command line)
// escaped alike by aliasidx and aliasidx-check; a board on a file system
// mounted read-only.
#include <gtest/gtest.h>

#include <ostream>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/board.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {

constexpr int kNobody = 65534;

std::string UserName(uid_t uid) {
  struct passwd* entry = getpwuid(uid);
  return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

void SampleOn(const Board& b, const std::string& dataPath = "") {
  ConfigFields config;
  config.TimerMethod = 9;
  config.DataPath = dataPath;
  ASSERT_TRUE(WriteConfig(b.dir / "CONFIG.SL2", config));
  if (dataPath.empty()) b.Users(SampleBoard());
}

// Everything of the board given to `uid` (and its group of the same number).
void GiveBoardTo(const Board& b, int uid) {
  for (const std::string& name : {std::string(""), std::string("CONFIG.SL2"), std::string("USER.SL2")}) {
    std::string path = name.empty() ? b.dir.Path : b.dir / name;
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0) << path;
  }
}

const Lines kConfigRefused = Join(BannerLines(), {"Could not open CONFIG.SL2"});
const Lines kUserRefused = Join(PreambleLines(false), {"Could not open user file"});
const Lines kCreateRefused = Join(PreambleLines(false), {"Could not create ALIAS.SL2"});

struct ReasonCase {
  const char* Label;
  // Sets the board up, and where and how the program runs.
  std::function<void(const Board&, ProcessOptions&)> Setup;
  Lines Output;
  int ExitCode;
  // The line after "aliasidx: ", of the board's directory and the user
  // the run is made as.
  std::function<std::string(const std::string& dir, const std::string& user)> Reason;
  // The run is the board owner's own: as root, the board is given to
  // nobody and run as nobody.
  bool AsOwner = false;
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.Label; }

const ReasonCase kReasonCases[] = {
    {"OwnUserFileOfMode0000",
     [](const Board& b, ProcessOptions&) {
       SampleOn(b);
       ASSERT_EQ(chmod(b.User().c_str(), 0), 0);
     },
     kUserRefused, 1,
     [](const std::string& d, const std::string& user) {
       return d + "/USER.SL2: user " + user + " may not read its own file (mode 0000); chmod u+rw " + d +
              "/USER.SL2";
     },
     true},
    {"OwnDirectoryWithoutWritePermission",
     [](const Board& b, ProcessOptions&) {
       SampleOn(b);
       ASSERT_EQ(chmod(b.dir.Path.c_str(), 0555), 0);
     },
     kCreateRefused, 1,
     [](const std::string& d, const std::string& user) {
       return d + "/ALIAS.SL2: user " + user + " may not make files in its own directory " + d +
              " (mode 0555); chmod u+wx " + d;
     },
     true},
    {"RelativeDataDirectoryMissing", [](const Board& b, ProcessOptions&) { SampleOn(b, "DATA\\"); },
     kUserRefused, 1,
     [](const std::string& d, const std::string&) {
       return d + "/DATA/USER.SL2: its directory " + d + "/DATA does not exist";
     }},
    {"DataDirectoriesMissingOnTheWay", [](const Board& b, ProcessOptions&) { SampleOn(b, "Gone\\Data\\"); },
     kUserRefused, 1,
     [](const std::string& d, const std::string&) {
       return d + "/Gone/Data/USER.SL2: its directory " + d + "/Gone/Data does not exist";
     }},
    {"DataDirectoryALoopOfLinks",
     [](const Board& b, ProcessOptions&) {
       SampleOn(b, "DATA\\");
       ASSERT_EQ(symlink("LOOP", (b.dir / "DATA").c_str()), 0);
       ASSERT_EQ(symlink("DATA", (b.dir / "LOOP").c_str()), 0);
     },
     kUserRefused, 1,
     [](const std::string& d, const std::string&) {
       return d + "/DATA/USER.SL2: its directory " + d + "/DATA is a loop of symbolic links";
     }},
    {"RezerDirectoryMissing",
     [](const Board& b, ProcessOptions& o) {
       MakeDirectory(b.dir / "elsewhere");
       o.WorkingDirectory = b.dir / "elsewhere";
       o.UnsetEnv.clear();
       o.SetEnv["REZER"] = b.dir / "gone/bbs";
     },
     kConfigRefused, 1,
     [](const std::string& d, const std::string&) {
       return d + "/elsewhere/CONFIG.SL2: does not exist, and REZER's directory " + d +
              "/gone/bbs does not exist; set REZER to the board's directory";
     }},
    {"UserFileAFifo",
     [](const Board& b, ProcessOptions&) {
       SampleOn(b);
       ASSERT_EQ(unlink(b.User().c_str()), 0);
       ASSERT_EQ(mkfifo(b.User().c_str(), 0644), 0);
     },
     Join(PreambleLines(false), {"Could not open user file"}), 1,
     [](const std::string& d, const std::string&) { return d + "/USER.SL2: is a FIFO, not a file"; }},
    {"UserFileADirectory",
     [](const Board& b, ProcessOptions&) {
       SampleOn(b);
       ASSERT_EQ(unlink(b.User().c_str()), 0);
       MakeDirectory(b.User());
     },
     kUserRefused, 1,
     [](const std::string& d, const std::string&) { return d + "/USER.SL2: is a directory, not a file"; }},
    {"AliasFileAFifo",
     [](const Board& b, ProcessOptions&) {
       SampleOn(b);
       ASSERT_EQ(mkfifo(b.Alias().c_str(), 0644), 0);
     },
     kCreateRefused, 1,
     [](const std::string& d, const std::string&) { return d + "/ALIAS.SL2: is a FIFO, not a file"; }},
    {"ConfigADevice",
     [](const Board& b, ProcessOptions&) {
       SampleOn(b);
       ASSERT_EQ(unlink((b.dir / "CONFIG.SL2").c_str()), 0);
       ASSERT_EQ(symlink("/dev/null", (b.dir / "CONFIG.SL2").c_str()), 0);
     },
     kConfigRefused, 1,
     [](const std::string& d, const std::string&) {
       return d +
              "/CONFIG.SL2: is a device, not a file, and REZER is not set; run aliasidx in the board's "
              "directory, or set REZER to it";
     }},
};

class ReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTest, NamesTheCauseByTheHostPath) {
  const ReasonCase& c = GetParam();
  Board b;
  TempDir programs;
  std::string program = ALIASIDX_BIN;
  ProcessOptions o = b.Here();
  std::string user = UserName(geteuid());
  if (c.AsOwner && geteuid() == 0) {
    // Root may read and write any file: the slip is the owner's, as that user.
    std::string why;
    program = CopyRunnableBy(ALIASIDX_BIN, programs.Path, kNobody, why);
    if (program.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(b.dir.Path.c_str(), 0755), 0);
    o.RunAs = kNobody;
    user = UserName(kNobody);
  }
  c.Setup(b, o);
  if (HasFatalFailure()) return;
  if (o.RunAs >= 0) {
    GiveBoardTo(b, kNobody);
    if (HasFatalFailure()) return;
  }
  ProcessResult r = RunProcess(program, {}, o);
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  EXPECT_EQ(r.Output, CrLf(c.Output));
  EXPECT_EQ(r.Errors, "aliasidx: " + c.Reason(b.dir.Path, user) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Slips, ReasonTest, ::testing::ValuesIn(kReasonCases),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- Names from outside, escaped ---------------------------------------------

// Every byte below 0x20, DEL and every byte from 0x80 up, as \xNN.
const char kControlName[] = "D\x01\n\x1B[31m\x7F\x8E";
const char kControlShown[] = "D\\x01\\x0A\\x1B[31m\\x7F\\x8E";

struct EscapeCase {
  const char* Label;
  std::function<void(const Board&, ProcessOptions&, std::vector<std::string>&)> Setup;
  Lines Output;
  std::function<std::string(const std::string& dir)> Reason;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.Label; }

const EscapeCase kEscapeCases[] = {
    {"DataPath",
     [](const Board& b, ProcessOptions&, std::vector<std::string>&) {
       SampleOn(b, std::string(kControlName) + "\\");
     },
     kUserRefused,
     [](const std::string& d) {
       return d + "/" + kControlShown + "/USER.SL2: its directory " + d + "/" + kControlShown +
              " does not exist";
     }},
    {"Rezer",
     [](const Board& b, ProcessOptions& o, std::vector<std::string>&) {
       MakeDirectory(b.dir / "elsewhere");
       o.WorkingDirectory = b.dir / "elsewhere";
       o.UnsetEnv.clear();
       o.SetEnv["REZER"] = b.dir / kControlName;
     },
     kConfigRefused,
     [](const std::string& d) {
       return d + "/elsewhere/CONFIG.SL2: does not exist, and REZER's directory " + d + "/" + kControlShown +
              " does not exist; set REZER to the board's directory";
     }},
    {"DriveMapping",
     [](const Board& b, ProcessOptions& o, std::vector<std::string>&) {
       SampleOn(b, "Q:\\");
       o.SetEnv["DOSDRIVE_Q"] = b.dir / kControlName;
     },
     kUserRefused,
     [](const std::string& d) {
       return d + "/" + kControlShown + "/USER.SL2: its directory " + d + "/" + kControlShown +
              " does not exist";
     }},
    {"CommandLine",
     [](const Board& b, ProcessOptions&, std::vector<std::string>& args) {
       SampleOn(b);
       args = {std::string("--") + kControlName};
     },
     {},
     [](const std::string&) {
       return std::string("unknown option --") + kControlShown +
              "; usage: aliasidx [-P] [--quiet] [--dry-run] (aliasidx --help tells more)";
     }},
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// The line stays one line, and nothing in it reaches the terminal as a
// control; standard output is as ever.
TEST_P(EscapeTest, ProgramShowsOutsideBytesEscaped) {
  Board b;
  ProcessOptions o = b.Here();
  std::vector<std::string> args;
  GetParam().Setup(b, o, args);
  if (HasFatalFailure()) return;
  ProcessResult r = RunProcess(ALIASIDX_BIN, args, o);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, CrLf(GetParam().Output));
  EXPECT_EQ(r.Errors, "aliasidx: " + GetParam().Reason(b.dir.Path) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Outside, EscapeTest, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.Label); });

// The checker shows the same bytes by the same rule: the board's data
// path, and an option it does not know.
TEST(CheckerEscapeTest, ShowsOutsideBytesAsTheProgramDoes) {
  Board b;
  SampleOn(b, std::string(kControlName) + "\\");
  ProcessResult r = RunProcess(CHECK_BIN, {"--board", b.dir.Path});
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_NE(r.Output.find("board: aliasidx could not run: " + std::string(kControlShown) + "\\USER.SL2 (counted from " +
                          b.dir.Path + "): a directory on its path does not exist\n"),
            std::string::npos)
      << r.Output;
  ProcessResult option = RunProcess(CHECK_BIN, {std::string("--") + kControlName});
  EXPECT_EQ(option.ExitCode, 2);
  EXPECT_EQ(option.Errors.substr(0, option.Errors.find('\n') + 1),
            std::string("aliasidx-check: unknown option --") + kControlShown + "\n");
}

// The checker's reasons in FILE mode name the same causes: what the name
// is, a loop of links, the mode even where it is 0000.
struct CheckerCase {
  const char* Label;
  std::function<void(const std::string& dir)> Setup;
  std::string File;  // within the directory
  std::function<std::string(const std::string& dir, const std::string& user)> Cause;
  bool AsOwner = false;
};
void PrintTo(const CheckerCase& c, std::ostream* os) { *os << c.Label; }

const CheckerCase kCheckerCases[] = {
    {"AFifo", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/USER.SL2").c_str(), 0644), 0); }, "USER.SL2",
     [](const std::string&, const std::string&) { return std::string("is a FIFO, not a file"); }},
    {"DirectoryALoopOfLinks",
     [](const std::string& d) {
       ASSERT_EQ(symlink("LOOP", (d + "/DATA").c_str()), 0);
       ASSERT_EQ(symlink("DATA", (d + "/LOOP").c_str()), 0);
     },
     "DATA/USER.SL2",
     [](const std::string& d, const std::string&) {
       return "its directory " + d + "/DATA is a loop of symbolic links";
     }},
    {"OwnFileOfMode0000",
     [](const std::string& d) { ASSERT_TRUE(WriteUserFile(d + "/USER.SL2", SampleBoard()).Written); },
     "USER.SL2",
     [](const std::string&, const std::string& user) {
       return "user " + user + " may not read it (owner " + user + ", mode 0000)";
     },
     true},
};

class CheckerReasonTest : public ::testing::TestWithParam<CheckerCase> {};

TEST_P(CheckerReasonTest, NamesTheCause) {
  const CheckerCase& c = GetParam();
  TempDir dir, programs;
  c.Setup(dir.Path);
  if (HasFatalFailure()) return;
  std::string path = dir / c.File;
  std::string program = CHECK_BIN;
  ProcessOptions o;
  std::string user = UserName(geteuid());
  if (c.AsOwner) {
    if (geteuid() == 0) {
      std::string why;
      program = CopyRunnableBy(CHECK_BIN, programs.Path, kNobody, why);
      if (program.empty()) GTEST_SKIP() << why;
      ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
      o.RunAs = kNobody;
      user = UserName(kNobody);
    }
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
  }
  ProcessResult r = RunProcess(program, {path}, o);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Errors, "aliasidx-check: cannot read " + path + ": " + c.Cause(dir.Path, user) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Checker, CheckerReasonTest, ::testing::ValuesIn(kCheckerCases),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- A board on a file system mounted read-only ----------------------------

// A tmpfs mounted on the board's directory in a mount namespace of this
// test process alone (gone with the process, whatever happens), filled,
// then made read-only. Needs root; elsewhere the test is skipped.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::string& dir) : dir_(dir) {
    if (geteuid() != 0) {
      why_ = "a mount needs root";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      why_ = std::string("no tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ReadOnlyMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  bool MakeReadOnly() { return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

// The whole board on the read-only mount (CONFIG.SL2 is the first file the
// run opens for writing), and only its data directory there: each program
// says so of the file concerned.
TEST(ReadOnlyMountTest, BothProgramsSayTheFileSystemIsMountedReadOnly) {
  Board b;
  MakeDirectory(b.dir / "data");
  ReadOnlyMount whole(b.dir / "data");
  if (!whole.Mounted()) GTEST_SKIP() << whole.Why();
  Board elsewhere;
  std::string data = b.dir / "data";
  ConfigFields config;
  config.TimerMethod = 9;
  ASSERT_TRUE(WriteConfig(data + "/CONFIG.SL2", config));
  ASSERT_TRUE(WriteUserFile(data + "/USER.SL2", SampleBoard()).Written);
  config.DataPath = data + "/";
  ASSERT_TRUE(WriteConfig(elsewhere.dir / "CONFIG.SL2", config));
  ASSERT_TRUE(whole.MakeReadOnly()) << std::strerror(errno);

  ProcessOptions o = b.Here();
  o.WorkingDirectory = data;
  ProcessResult onMount = RunProcess(ALIASIDX_BIN, {}, o);
  EXPECT_EQ(onMount.ExitCode, 1);
  EXPECT_EQ(onMount.Output, CrLf(kConfigRefused));
  EXPECT_EQ(onMount.Errors, "aliasidx: " + data + "/CONFIG.SL2: lies on a file system mounted read-only\n");

  ProcessResult dataOnMount = RunProcess(ALIASIDX_BIN, {}, elsewhere.Here());
  EXPECT_EQ(dataOnMount.ExitCode, 1);
  EXPECT_EQ(dataOnMount.Output, CrLf(kUserRefused));
  EXPECT_EQ(dataOnMount.Errors, "aliasidx: " + data + "/USER.SL2: lies on a file system mounted read-only\n");

  // The checker calls it a board a run refuses, and says why.
  ProcessResult check = RunProcess(CHECK_BIN, {"--board", data});
  EXPECT_EQ(check.ExitCode, 3);
  EXPECT_NE(check.Output.find("board: aliasidx could not run: " + data + "/CONFIG.SL2 lies on a file system mounted "
                              "read-only\n"),
            std::string::npos)
      << check.Output;
}

}  // namespace
