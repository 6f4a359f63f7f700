// What keeps the board's data when the operator slips: the create of
// ALIAS.SL2 never cuts a file reachable under another name, a USER.SL2
// that cannot be read leaves the old index as it was, and the run guard
// keeps a second copy off the board. The real program on real files.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/app/alias_model.h"
#include "tests/support/board.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {

// The byte that every copy of the program locks on USER.SL2 while it runs.
constexpr long kRunGuardOffset = 1L << 32;

// aliasidx -P on the board, as `runAs` (a uid, -1 this user).
ProcessResult RunPurge(const Board& b, int runAs = -1, const std::string& program = ALIASIDX_BIN) {
  ProcessOptions options = b.Here();
  options.RunAs = runAs;
  return RunProcess(program, {"-P"}, options);
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const Lines kRefusedCreate = Join(PreambleLines(true), {"Could not create ALIAS.SL2"});

// ---- The create's refusals ----------------------------------------------

struct LinkCase {
  const char* Label;
  // Makes the entry that the create meets; outside is a file beyond the
  // board, "" for a name that does not exist.
  std::function<void(Board&, const std::string& outside)> Make;
  const char* Entry;     // the name of that entry in the board directory
  bool OutsideExists;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.Label; }

const LinkCase kLinkCases[] = {
    {"SymlinkToUserFile", [](Board& b, const std::string&) { ASSERT_EQ(symlink("USER.SL2", b.Alias().c_str()), 0); },
     "ALIAS.SL2", true},
    {"LowerCaseSymlinkToUserFile",
     [](Board& b, const std::string&) { ASSERT_EQ(symlink("USER.SL2", (b.dir / "alias.sl2").c_str()), 0); },
     "alias.sl2", true},
    {"HardLinkToUserFile", [](Board& b, const std::string&) { ASSERT_EQ(link(b.User().c_str(), b.Alias().c_str()), 0); },
     "ALIAS.SL2", true},
    {"SymlinkOutsideTheBoard",
     [](Board& b, const std::string& outside) { ASSERT_EQ(symlink(outside.c_str(), b.Alias().c_str()), 0); },
     "ALIAS.SL2", true},
    {"HardLinkOutsideTheBoard",
     [](Board& b, const std::string& outside) { ASSERT_EQ(link(outside.c_str(), b.Alias().c_str()), 0); },
     "ALIAS.SL2", true},
    {"DanglingSymlink",
     [](Board& b, const std::string& outside) { ASSERT_EQ(symlink(outside.c_str(), b.Alias().c_str()), 0); },
     "ALIAS.SL2", false},
};

class CreateRefusalTest : public ::testing::TestWithParam<LinkCase> {};

// Each is refused before anything changes: the user file, the file beyond
// the board (or its absence) and the link itself stay as they were.
TEST_P(CreateRefusalTest, NeverCutsAFileReachableUnderAnotherName) {
  const LinkCase& c = GetParam();
  Board b;
  Bytes user = b.Write(SampleBoard());
  TempDir elsewhere;
  std::string outside = elsewhere / "precious.dat";
  const Bytes precious(3000, 0x5A);
  if (c.OutsideExists) WriteFileBytes(outside, precious);
  c.Make(b, outside);
  if (::testing::Test::HasFatalFailure()) return;
  std::string entry = b.dir / c.Entry;
  bool wasLink = IsSymlink(entry);
  std::string target = LinkTarget(entry);

  ProcessResult r = RunPurge(b);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, CrLf(kRefusedCreate));
  EXPECT_EQ(ReadFileBytes(b.User()), user);
  if (c.OutsideExists) {
    EXPECT_EQ(ReadFileBytes(outside), precious);
  } else {
    EXPECT_FALSE(FileExists(outside));
  }
  EXPECT_EQ(IsSymlink(entry), wasLink);
  EXPECT_EQ(LinkTarget(entry), target);
}

INSTANTIATE_TEST_SUITE_P(Links, CreateRefusalTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.Label); });

// Only the last entry is held to the rule: a data path through a linked
// directory is an ordinary board.
TEST(CreateThroughLinkedDirectory, BuildsTheIndex) {
  TempDir dir;
  MakeDirectory(dir / "real");
  ASSERT_EQ(symlink("real", (dir / "data").c_str()), 0);
  ConfigFields config;
  config.TimerMethod = 9;
  config.DataPath = "data/";
  ASSERT_TRUE(WriteConfig(dir / "CONFIG.SL2", config));
  ASSERT_TRUE(WriteUserFile(dir / "real/USER.SL2", SampleBoard()).Written);
  Bytes user = ReadFileBytes(dir / "real/USER.SL2");
  ProcessOptions options;
  options.WorkingDirectory = dir.Path;
  options.UnsetEnv = {"REZER"};
  ProcessResult r = RunProcess(ALIASIDX_BIN, {}, options);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ReadFileBytes(dir / "real/ALIAS.SL2"), ModelRun(user, false).Alias);
}

// ---- A user file that cannot be read ------------------------------------

struct UnreadableCase {
  const char* Label;
  int16_t Nodes;
  // Spoils USER.SL2; may hold a lock through a second process.
  std::function<void(Board&, std::optional<HeldLock>&)> Spoil;
  Lines Tail;  // after the preamble
  int ExitCode;
  // Run by an ordinary user who may read the board but not write USER.SL2
  // (root is refused only a file without any write permission bit).
  bool AsAnotherUser = false;
  // The cause the reason on standard error gives after USER.SL2's path
  // (as root, when it differs: root may read and write where others may not).
  const char* Cause = "";
  const char* CauseAsRoot = nullptr;
  // Cause follows "user NAME " of the user the run is made as.
  bool CauseNamesRunner = false;
};

constexpr int kNobody = 65534;
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.Label; }

const UnreadableCase kUnreadableCases[] = {
    {"Missing", 1, [](Board& b, std::optional<HeldLock>&) { ASSERT_EQ(unlink(b.User().c_str()), 0); },
     {"Could not open user file"}, 1, false, "does not exist"},
    {"ReadOnly", 1, [](Board& b, std::optional<HeldLock>&) { ASSERT_EQ(chmod(b.User().c_str(), 0444), 0); },
     {"Could not open user file"}, 1, false, "is read-only"},
    {"NoPermissionAtAll", 1, [](Board& b, std::optional<HeldLock>&) { ASSERT_EQ(chmod(b.User().c_str(), 0), 0); },
     {"Could not open user file"}, 1, false, "may not read its own file (mode 0000); chmod u+rw", "is read-only", true},
    {"HeaderHeldByAnotherNode", 2,
     [](Board& b, std::optional<HeldLock>& held) {
       held = HoldLock(b.User());
       ASSERT_TRUE(held.has_value());
     },
     {"LOCK Error 33 on file USER.SL2", "Could not open user file"}, 1, false,
     "another node held its lock through all 46 attempts"},
    {"LayoutRefused", 1,
     [](Board& b, std::optional<HeldLock>&) {
       Bytes user = ReadFileBytes(b.User());
       user[2] = 128;  // RecordSize 384
       user[3] = 1;
       WriteFileBytes(b.User(), user);
     },
     {"Invalid file USER.SL2: record size 384, expected 256"}, 2, false, "is not laid out as the board's user file"},
    {"NotWritableForThisUser", 1, [](Board& b, std::optional<HeldLock>&) { ASSERT_EQ(chmod(b.User().c_str(), 0644), 0); },
     {"Could not open user file"}, 1, true,
     "user nobody may not write it (owner root, mode 0644); run aliasidx as root, the board's user"},
};

// Each case over an old index (true) and over none (false).
class UnreadableUserFileTest : public ::testing::TestWithParam<std::tuple<UnreadableCase, bool>> {};

// Over an old index and over none: the old one stays byte for byte, and an
// absent one stays absent.
TEST_P(UnreadableUserFileTest, KeepsTheOldIndex) {
  const auto& [c, oldIndex] = GetParam();
  if (c.AsAnotherUser && geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  Board b;
  Bytes user = b.Write(SampleBoard(), c.Nodes);
  Bytes old = ModelRun(user, false).Alias;
  if (oldIndex) WriteFileBytes(b.Alias(), old);
  if (c.AsAnotherUser) {
    // Everything but USER.SL2 is the other user's to write.
    ASSERT_EQ(chmod(b.dir.Path.c_str(), 0777), 0);
    ASSERT_EQ(chmod((b.dir / "CONFIG.SL2").c_str(), 0666), 0);
    if (oldIndex) {
      ASSERT_EQ(chmod(b.Alias().c_str(), 0666), 0);
    }
  }
  std::string program = ALIASIDX_BIN;
  TempDir programs;  // a copy of the program the other user can reach
  if (c.AsAnotherUser) {
    std::string why;
    program = CopyRunnableBy(ALIASIDX_BIN, programs.Path, kNobody, why);
    if (program.empty()) GTEST_SKIP() << why;
  }
  std::optional<HeldLock> held;
  c.Spoil(b, held);
  if (::testing::Test::HasFatalFailure()) return;
  ProcessResult r = RunPurge(b, c.AsAnotherUser ? kNobody : -1, program);
  if (held) ReleaseLock(*held);
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), c.Tail)));
  bool rootCause = geteuid() == 0 && !c.AsAnotherUser && c.CauseAsRoot != nullptr;
  std::string cause = rootCause ? c.CauseAsRoot : c.Cause;
  if (c.CauseNamesRunner && !rootCause) {
    struct passwd* runner = getpwuid(geteuid());
    cause = "user " + (runner != nullptr ? std::string(runner->pw_name) : "uid " + std::to_string(geteuid())) + " " +
            cause;
  }
  EXPECT_EQ(r.Errors.rfind("aliasidx: " + b.User() + ": " + cause, 0), 0u) << r.Errors;
  EXPECT_EQ(FileExists(b.Alias()), oldIndex);
  if (oldIndex) {
    EXPECT_EQ(ReadFileBytes(b.Alias()), old);
  }
}

INSTANTIATE_TEST_SUITE_P(UserFile, UnreadableUserFileTest,
                         ::testing::Combine(::testing::ValuesIn(kUnreadableCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Label) +
                                  (std::get<1>(info.param) ? "OverAnOldIndex" : "NoIndexBefore");
                         });

// ---- A FIFO or a device in a board file's place ---------------------------

// A reader blocked in its open of a FIFO, as a program waiting for a
// writer is: the open returns only once something opens the FIFO for
// writing, and the reader then says so on a pipe.
struct WaitingReader {
  pid_t Pid = -1;
  int Said = -1;
  std::string Fifo;
};

WaitingReader StartReader(const std::string& fifo) {
  WaitingReader r;
  r.Fifo = fifo;
  int fds[2];
  if (pipe(fds) != 0) return r;
  r.Pid = fork();
  if (r.Pid == 0) {
    close(fds[0]);
    int fd = open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) (void)!write(fds[1], "w", 1);
    _exit(0);
  }
  close(fds[1]);
  r.Said = fds[0];
  return r;
}

// True when the reader's open returned (a writer came), within `seconds`.
bool WriterCame(const WaitingReader& r, double seconds) {
  struct pollfd p = {r.Said, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(seconds * 1000)) > 0 && (p.revents & POLLIN) != 0;
}

// Lets the reader go (a writer that writes nothing) and reaps it.
void EndReader(WaitingReader& r) {
  int fd = open(r.Fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  int status = 0;
  if (r.Pid > 0) waitpid(r.Pid, &status, 0);
  if (r.Said >= 0) close(r.Said);
}

struct SpecialCase {
  const char* Label;
  const char* Entry;   // the board's name put in the FIFO's or device's place
  bool Fifo;           // a FIFO (with a reader waiting), else /dev/zero
  bool AsLink;         // a symbolic link to it, else the FIFO itself under the name
  const char* Last;    // the run's last line
  const char* Cause;   // after "aliasidx: PATH: "
};
void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.Label; }

const SpecialCase kSpecials[] = {
    {"UserFileLinkedToAFifo", "USER.SL2", true, true, "Could not open user file", "is a FIFO, not a file"},
    {"UserFileLinkedToADevice", "USER.SL2", false, true, "Could not open user file", "is a device, not a file"},
    {"IndexIsAFifo", "ALIAS.SL2", true, false, "Could not create ALIAS.SL2", "is a FIFO, not a file"},
    {"IndexLinkedToAFifo", "ALIAS.SL2", true, true, "Could not create ALIAS.SL2",
     "is a link; aliasidx never cuts a file through a link"},
};

class SpecialFileTest : public ::testing::TestWithParam<SpecialCase> {};

// The run refuses with its line and the reason, and never opens the FIFO
// for writing (the waiting reader stays waiting) nor waits on it; the
// board's files are as they were.
TEST_P(SpecialFileTest, IsRefusedUnopened) {
  const SpecialCase& c = GetParam();
  Board b;
  Bytes user = b.Write(SampleBoard());
  Bytes old = ModelRun(user, false).Alias;
  TempDir elsewhere;
  std::string target = "/dev/zero";
  if (c.Fifo) {
    target = c.AsLink ? elsewhere / "fifo" : b.dir / c.Entry;
    if (std::string(c.Entry) == "USER.SL2" || !c.AsLink) std::remove((b.dir / c.Entry).c_str());
    ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
  }
  if (c.AsLink) {
    std::remove((b.dir / c.Entry).c_str());
    ASSERT_EQ(symlink(target.c_str(), (b.dir / c.Entry).c_str()), 0);
  }
  if (std::string(c.Entry) == "USER.SL2") WriteFileBytes(b.Alias(), old);
  WaitingReader reader;
  if (c.Fifo) reader = StartReader(target);
  ProcessOptions options = b.Here();
  options.TimeoutSeconds = 30;
  ProcessResult r = RunProcess(ALIASIDX_BIN, {"-P"}, options);
  bool opened = c.Fifo && WriterCame(reader, 0.3);
  if (c.Fifo) EndReader(reader);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), {c.Last})));
  EXPECT_EQ(r.Errors.rfind("aliasidx: " + b.dir / c.Entry + ": " + c.Cause, 0), 0u) << r.Errors;
  EXPECT_FALSE(opened) << "the FIFO was opened for writing";
  if (std::string(c.Entry) == "USER.SL2") {
    EXPECT_EQ(ReadFileBytes(b.Alias()), old);
  } else {
    EXPECT_EQ(ReadFileBytes(b.User()), user);
  }
}

INSTANTIATE_TEST_SUITE_P(Specials, SpecialFileTest, ::testing::ValuesIn(kSpecials),
                         [](const auto& info) { return std::string(info.param.Label); });

// ---- Who owns a new index ------------------------------------------------

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A new ALIAS.SL2 takes USER.SL2's permission bits, whatever the umask of
// the run (a cron job's, say), and, for a run as root on a board owned by
// its user, USER.SL2's owner and group: that user's next run builds the
// index again. An ALIAS.SL2 that was there keeps its own.
TEST(NewIndex, BelongsToTheBoard) {
  Board b;
  b.Write(SampleBoard());
  ASSERT_EQ(chmod(b.User().c_str(), 0604), 0);
  ProcessResult first = RunPurge(b);
  ASSERT_EQ(first.ExitCode, 0) << first.Output;
  EXPECT_EQ(ModeOf(b.Alias()), mode_t(0604));
  ASSERT_EQ(chmod(b.Alias().c_str(), 0660), 0);
  ASSERT_EQ(RunPurge(b).ExitCode, 0);
  EXPECT_EQ(ModeOf(b.Alias()), mode_t(0660));
}

TEST(NewIndex, MadeByRootBelongsToTheBoardsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Board b;
  TempDir programs;  // a copy of the program the other user can reach
  b.Write(SampleBoard());
  std::string why;
  std::string program = CopyRunnableBy(ALIASIDX_BIN, programs.Path, kNobody, why);
  if (program.empty()) GTEST_SKIP() << why;
  // The board is the user's: its directory and files.
  for (const std::string& path : {b.dir.Path, b.dir / "CONFIG.SL2", b.User()})
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
  ASSERT_EQ(chmod(b.User().c_str(), 0640), 0);
  ProcessResult asRoot = RunPurge(b);
  ASSERT_EQ(asRoot.ExitCode, 0) << asRoot.Output;
  struct stat st;
  ASSERT_EQ(stat(b.Alias().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(kNobody));
  EXPECT_EQ(st.st_gid, gid_t(kNobody));
  EXPECT_EQ(st.st_mode & 0777, mode_t(0640));
  ProcessResult asUser = RunPurge(b, kNobody, program);
  EXPECT_EQ(asUser.ExitCode, 0) << asUser.Output;
}

// ---- The run guard --------------------------------------------------------

// A copy that finds the guard held (here by a second process at the very
// byte every copy locks) changes no file, single-node and multinode alike.
TEST(RunGuard, HeldByAnotherCopyRefusesTheRun) {
  for (int16_t nodes : {int16_t{1}, int16_t{2}}) {
    SCOPED_TRACE(nodes);
    Board b;
    Bytes user = b.Write(SampleBoard(), nodes);
    Bytes old = ModelRun(user, false).Alias;
    WriteFileBytes(b.Alias(), old);
    std::optional<HeldLock> guard = HoldLock(b.User(), kRunGuardOffset, 1);
    if (!guard.has_value()) {
      ADD_FAILURE() << "no second process holds the guard";
      continue;
    }
    ProcessResult r = RunPurge(b);
    ReleaseLock(*guard);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Output, CrLf(kRefusedCreate));
    EXPECT_EQ(ReadFileBytes(b.User()), user);
    EXPECT_EQ(ReadFileBytes(b.Alias()), old);
    // The guard lies where no node's lock or transfer reaches: the header
    // and every record stay free for the board.
    EXPECT_TRUE(CanLockNow(b.User()));
  }
}

}  // namespace
