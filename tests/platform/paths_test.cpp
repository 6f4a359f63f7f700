// DOS names onto host paths: backslashes, drive letters through
// DOSDRIVE_X, case-insensitive lookup; and the one errno table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "platform/host.h"
#include "platform/posix/errors.h"
#include "tests/platform/whole_name_cases.h"
#include "tests/support/files.h"

namespace {

// A drive C: of entries whose names differ only in case.
class HostPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CONFIG.SL2", "user.sl2", "alias.SL2", "ALIAS.sl2", "Alias.Sl2"})
      WriteFileBytes(drive / name, {1});
    MakeDirectory(drive / "Data");
    WriteFileBytes(drive / "Data/Node1.dat", {1});
    setenv("DOSDRIVE_C", drive.Path.c_str(), 1);
    unsetenv("DOSDRIVE_Q");
    unsetenv("DOSDRIVE_q");
  }
  void TearDown() override { unsetenv("DOSDRIVE_C"); }
  TempDir drive;
};

TEST_F(HostPaths, ResolvesEachComponentAsDosWould) {
  struct Case {
    std::string dosName;
    uint16_t code;
    std::string hostPath;  // under the drive's directory
  } cases[] = {
      {"C:\\CONFIG.SL2", DosOk, "/CONFIG.SL2"},
      {"c:\\config.sl2", DosOk, "/CONFIG.SL2"},
      {"C:CONFIG.SL2", DosOk, "/CONFIG.SL2"},
      {"C:/Config.Sl2", DosOk, "/CONFIG.SL2"},
      {"C:\\USER.SL2", DosOk, "/user.sl2"},
      {"C:\\DATA\\NODE1.DAT", DosOk, "/Data/Node1.dat"},
      {"C:\\data\\", DosOk, "/Data/"},
      {"C:", DosOk, "/"},
      // Several entries match ignoring case: the lowest in byte order.
      {"C:\\alias.sl2", DosOk, "/ALIAS.sl2"},
      // An entry of exactly the name wins over the others.
      {"C:\\alias.SL2", DosOk, "/alias.SL2"},
      {"C:\\Alias.Sl2", DosOk, "/Alias.Sl2"},
      // A last name that does not exist stays as written, for a create.
      {"C:\\DATA\\New.Sl2", DosOk, "/Data/New.Sl2"},
      {"C:\\MISSING\\USER.SL2", DosPathNotFound, ""},
      // A file on the way: the host open answers (3) for it.
      {"C:\\USER.SL2\\X", DosOk, "/user.sl2/X"},
      {"Q:\\USER.SL2", DosInvalidDrive, ""},
      {"q:", DosInvalidDrive, ""},
  };
  for (const Case& c : cases) {
    host::Path out;
    EXPECT_EQ(host::ResolveDosPath(c.dosName.c_str(), out), c.code) << c.dosName;
    if (c.code == DosOk) {
      EXPECT_EQ(std::string(out.Text), drive.Path + c.hostPath) << c.dosName;
    }
  }
}

TEST_F(HostPaths, AbsoluteAndRelativeHostPaths) {
  // REZER=/srv/board style: a host absolute path, backslashes allowed.
  host::Path out;
  ASSERT_EQ(host::ResolveDosPath((drive.Path + "\\data\\node1.dat").c_str(), out), DosOk);
  EXPECT_EQ(std::string(out.Text), drive.Path + "/Data/Node1.dat");

  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(drive.Path.c_str()), 0);
  host::Path relative;
  uint16_t code = host::ResolveDosPath("Data\\NODE1.DAT", relative);
  ASSERT_EQ(chdir(cwd), 0);
  std::free(cwd);
  EXPECT_EQ(code, DosOk);
  EXPECT_EQ(std::string(relative.Text), "Data/Node1.dat");
}

TEST_F(HostPaths, DriveMappingWithTrailingSeparatorAndEmptyValue) {
  setenv("DOSDRIVE_D", (drive.Path + "/Data/").c_str(), 1);
  host::Path out;
  EXPECT_EQ(host::ResolveDosPath("d:\\node1.dat", out), DosOk);
  EXPECT_EQ(std::string(out.Text), drive.Path + "/Data/Node1.dat");
  // An empty mapping would turn D:\X into the host's /X: no mapping.
  setenv("DOSDRIVE_D", "", 1);
  EXPECT_EQ(host::ResolveDosPath("D:\\NODE1.DAT", out), DosInvalidDrive);
  unsetenv("DOSDRIVE_D");
  // The variable may be named with the letter in lower case as well.
  setenv("DOSDRIVE_d", (drive.Path + "/Data").c_str(), 1);
  EXPECT_EQ(host::ResolveDosPath("D:\\NODE1.DAT", out), DosOk);
  EXPECT_EQ(std::string(out.Text), drive.Path + "/Data/Node1.dat");
  unsetenv("DOSDRIVE_d");
}

TEST_F(HostPaths, TheDosNameStaysAsBoundOnlyTheHostSeesTheTranslation) {
  DosFile f;
  AssignFile(f, "c:\\data\\NODE1.DAT");
  ASSERT_EQ(DosReset(f, 1), DosOk);
  EXPECT_STREQ(f.Name, "c:\\data\\NODE1.DAT");
  EXPECT_EQ(DosClose(f), DosOk);

  // The name is cut to 79 characters.
  std::string longName(100, 'A');
  AssignFile(f, longName.c_str());
  EXPECT_EQ(std::string(f.Name), longName.substr(0, 79));
}

// USER.SL2X is not user.sl2: a component matched ignoring case is matched
// whole.
TEST(HostNames, OpenOnlyTheEntryOfTheirWholeName) {
  TempDir drive;
  for (const MarkedEntry& e : kNearNames) WriteFileBytes(drive / e.Name, {e.Mark});
  setenv("DOSDRIVE_C", drive.Path.c_str(), 1);
  ExpectWholeNamesOnly();
  unsetenv("DOSDRIVE_C");
}

TEST(HostErrnoTable, HostErrorsOntoDosErrors) {
  struct Case {
    int err;
    PosixCall call;
    uint16_t dos;
  } cases[] = {
      {ENOENT, PosixCallPath, 2},        {ENOENT, PosixCallDirectory, 3}, {ENOTDIR, PosixCallPath, 3},
      {ELOOP, PosixCallPath, 3},         {ENAMETOOLONG, PosixCallPath, 3}, {EMFILE, PosixCallPath, 4},
      {ENFILE, PosixCallPath, 4},        {EACCES, PosixCallPath, 5},      {EPERM, PosixCallPath, 5},
      {EISDIR, PosixCallPath, 5},        {EBADF, PosixCallRead, 6},       {ENOMEM, PosixCallOther, 8},
      {EAGAIN, PosixCallLock, 33},       {EACCES, PosixCallLock, 33},     {EDEADLK, PosixCallLock, 33},
      {ENOLCK, PosixCallLock, 36},       {EINVAL, PosixCallLock, 1},      {EOPNOTSUPP, PosixCallLock, 1},
      {EROFS, PosixCallPath, 150},       {ENODEV, PosixCallPath, 152},    {ENXIO, PosixCallPath, 152},
      {EIO, PosixCallRead, 161},         {EIO, PosixCallWrite, 160},      {ENOSPC, PosixCallWrite, 101},
      {EDQUOT, PosixCallWrite, 101},     {EFBIG, PosixCallWrite, 101},    {EPIPE, PosixCallWrite, 101},
      {EINVAL, PosixCallPath, 31},       {EAGAIN, PosixCallRead, 31},     {ESTALE, PosixCallPath, 31},
      {EOVERFLOW, PosixCallOther, 31},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DosErrorFromErrno(c.err, c.call), c.dos) << "errno " << c.err << " call " << int(c.call);
}

}  // namespace
