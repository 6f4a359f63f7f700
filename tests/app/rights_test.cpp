// A run as root never acts with root's rights where another user can
// write: on a board that another user owns, it works as that user (the
// files it makes are theirs, and what only root may write stays out of
// its reach); where no one user owns what others may write, it refuses
// before any change; a root board no one else can write is as ever. The
// real program, run as root, on boards in real directories.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/app/alias_model.h"
#include "tests/support/board.h"
#include "tests/support/expected_lines.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tools/board_writer.h"

namespace {

constexpr int kNobody = 65534;
constexpr int kDaemon = 1;  // another user the system has

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Gives each path to `uid` (its group too).
void GiveTo(int uid, std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// The board's directory must be one that another user can enter, or a
// run as that user could not even find its files.
bool ReachableBy(const std::string& dir, int uid) {
  ProcessOptions o;
  o.RunAs = uid;
  return RunProcess("/bin/sh", {"-c", "cd \"$0\"", dir}, o).ExitCode == 0;
}

class RootRun : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a run as root needs root";
    ASSERT_EQ(chmod(b.dir.Path.c_str(), 0755), 0);
    if (!ReachableBy(b.dir.Path, kNobody)) GTEST_SKIP() << "user nobody cannot reach " << b.dir.Path;
  }
  // CONFIG.SL2 with this data path; the sample board's USER.SL2 at `user`.
  Bytes Lay(const std::string& dataPath, const std::string& user) {
    ConfigFields config;
    config.TimerMethod = 9;
    config.DataPath = dataPath;
    EXPECT_TRUE(WriteConfig(b.dir / "CONFIG.SL2", config));
    EXPECT_TRUE(WriteUserFile(user, SampleBoard()).Written);
    return ReadFileBytes(user);
  }
  ProcessResult Run() { return RunProcess(ALIASIDX_BIN, {"-P"}, b.Here()); }
  Board b;
};

// The board is nobody's, but its data path leads into a directory only
// root may write (USER.SL2 there is nobody's): the run, being nobody, may
// not make ALIAS.SL2 there and refuses; the directory stays as it was.
TEST_F(RootRun, OnAnotherUsersBoardHasThatUsersRights) {
  MakeDirectory(b.dir / "rootonly");
  ASSERT_EQ(chmod((b.dir / "rootonly").c_str(), 0755), 0);
  Bytes user = Lay(b.dir / "rootonly/", b.dir / "rootonly/USER.SL2");
  GiveTo(kNobody, {b.dir.Path, b.dir / "CONFIG.SL2", b.dir / "rootonly/USER.SL2"});
  ProcessResult r = Run();
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), {"Could not create ALIAS.SL2"})));
  EXPECT_NE(r.Errors.find("user nobody may not make files in " + b.dir / "rootonly"), std::string::npos) << r.Errors;
  EXPECT_FALSE(FileExists(b.dir / "rootonly/ALIAS.SL2"));
  EXPECT_EQ(ReadFileBytes(b.dir / "rootonly/USER.SL2"), user);
  // The checker as root judges the board as that user too.
  ProcessResult check = RunProcess(CHECK_BIN, {"--board", b.dir.Path});
  EXPECT_EQ(check.ExitCode, 3) << check.Output << check.Errors;
  EXPECT_NE(check.Output.find("user nobody may not make "), std::string::npos) << check.Output;
}

// A root board whose data directory (a link of root's to it) is
// nobody's: the run becomes nobody, who may not write the old index that
// root left there, so it refuses and the index stays; once the index is
// nobody's too, the run builds it as nobody.
TEST_F(RootRun, ADataDirectoryOfAnotherUserMakesTheRunThatUser) {
  TempDir data;
  ASSERT_EQ(chmod(data.Path.c_str(), 0755), 0);
  ASSERT_EQ(symlink(data.Path.c_str(), (b.dir / "DATA").c_str()), 0);
  Bytes user = Lay("DATA\\", data / "USER.SL2");
  Bytes old = ModelRun(user, false).Alias;
  WriteFileBytes(data / "ALIAS.SL2", old);
  GiveTo(kNobody, {data.Path, data / "USER.SL2"});
  ProcessResult r = Run();
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  EXPECT_EQ(r.Output, CrLf(Join(PreambleLines(true), {"Could not create ALIAS.SL2"})));
  EXPECT_NE(r.Errors.find("user nobody may not write it (owner root"), std::string::npos) << r.Errors;
  EXPECT_EQ(ReadFileBytes(data / "ALIAS.SL2"), old);

  GiveTo(kNobody, {data / "ALIAS.SL2"});
  r = Run();
  EXPECT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  EXPECT_EQ(ReadFileBytes(data / "ALIAS.SL2"), ModelRun(user, true).Alias);
  EXPECT_EQ(OwnerOf(data / "ALIAS.SL2"), uid_t(kNobody));
}

struct Unowned {
  const char* Label;
  // Makes the board one whose writers no one user stands for.
  std::function<void(RootRun&)> Make;
  const char* Last;      // the run's last line
  const char* Account;   // found in the reason
};
void PrintTo(const Unowned& c, std::ostream* os) { *os << c.Label; }

class UnownedBoardTest : public RootRun, public ::testing::WithParamInterface<Unowned> {};

// No single owner to become: the run refuses before any change and says
// what belongs to whom.
TEST_P(UnownedBoardTest, IsRefusedBeforeAnyChange) {
  const Unowned& c = GetParam();
  c.Make(*this);
  if (HasFatalFailure()) return;
  std::string user = FileExists(b.dir / "DATA/USER.SL2") ? b.dir / "DATA/USER.SL2" : b.User();
  Bytes before = ReadFileBytes(user);
  ProcessResult r = Run();
  EXPECT_EQ(r.ExitCode, 1) << r.Output;
  std::string last = std::string(c.Last) + "\r\n";
  EXPECT_TRUE(r.Output.size() >= last.size() && r.Output.compare(r.Output.size() - last.size(), last.size(), last) == 0)
      << r.Output;
  EXPECT_NE(r.Errors.find(c.Account), std::string::npos) << r.Errors;
  EXPECT_NE(r.Errors.find("no one user's identity to take"), std::string::npos) << r.Errors;
  EXPECT_EQ(ReadFileBytes(user), before);
  EXPECT_FALSE(FileExists(b.dir / "ALIAS.SL2"));
  EXPECT_FALSE(FileExists(b.dir / "DATA/ALIAS.SL2"));
  // The checker, run as root too, calls it a board a run refuses.
  ProcessResult check = RunProcess(CHECK_BIN, {"--board", b.dir.Path});
  EXPECT_EQ(check.ExitCode, 3) << check.Output << check.Errors;
  EXPECT_NE(check.Output.find("no one user's identity to take"), std::string::npos) << check.Output;
}

const Unowned kUnowned[] = {
    // The board's directory is root's, and writable by a group.
    {"GroupMayWriteTheBoard",
     [](RootRun& t) {
       t.Lay("", t.b.User());
       ASSERT_EQ(chown(t.b.dir.Path.c_str(), 0, kNobody), 0);
       ASSERT_EQ(chmod(t.b.dir.Path.c_str(), 0775), 0);
     },
     "Could not open CONFIG.SL2", "may be written by group "},
    // Its data directory is one user's, its user file another's.
    {"TwoOwners",
     [](RootRun& t) {
       MakeDirectory(t.b.dir / "DATA");
       t.Lay("DATA\\", t.b.dir / "DATA/USER.SL2");
       GiveTo(kNobody, {t.b.dir / "DATA"});
       GiveTo(kDaemon, {t.b.dir / "DATA/USER.SL2"});
     },
     "Could not create ALIAS.SL2", "belong to more than one user"},
    // A directory above the board that everyone may write, without the
    // sticky bit that keeps them from renaming the board away.
    {"EveryoneMayWriteAbove",
     [](RootRun& t) {
       MakeDirectory(t.b.dir / "open/board");
       ASSERT_EQ(chmod((t.b.dir / "open").c_str(), 0777), 0);
       t.Lay("open\\board\\", t.b.dir / "open/board/USER.SL2");
     },
     "Could not create ALIAS.SL2", "may be written by everyone"},
};

INSTANTIATE_TEST_SUITE_P(Boards, UnownedBoardTest, ::testing::ValuesIn(kUnowned),
                         [](const auto& info) { return std::string(info.param.Label); });

// The same directory with the sticky bit (as the system's temporary
// directory has it) lets no one rename what is not theirs: the root board
// below it is built as root, as ever.
TEST_F(RootRun, AStickyDirectoryAboveDoesNotCount) {
  MakeDirectory(b.dir / "open/board");
  ASSERT_EQ(chmod((b.dir / "open").c_str(), 01777), 0);
  Bytes user = Lay("open\\board\\", b.dir / "open/board/USER.SL2");
  ProcessResult r = Run();
  EXPECT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  EXPECT_EQ(ReadFileBytes(b.dir / "open/board/ALIAS.SL2"), ModelRun(user, true).Alias);
  EXPECT_EQ(OwnerOf(b.dir / "open/board/ALIAS.SL2"), uid_t(0));
}

}  // namespace
