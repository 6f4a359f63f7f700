// Running programs as separate processes from tests.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProcessResult {
  int ExitCode = -1;   // -1 when killed by a signal
  int Signal = 0;      // the signal that ended it, else 0
  std::string Output;  // the whole of standard output
  std::string Errors;  // the whole of standard error
};

struct ProcessOptions {
  std::string WorkingDirectory;                  // empty: inherit
  std::map<std::string, std::string> SetEnv;     // added or replaced
  std::vector<std::string> UnsetEnv;             // removed
  bool ClearEnv = false;                         // start from PATH alone
  long FileSizeLimit = -1;                       // RLIMIT_FSIZE in bytes, -1 none
  int RunAs = -1;                                // uid and gid to run as (needs root), -1 ours
  double TimeoutSeconds = 120;                   // killed with SIGKILL after
  bool AsBuilt = false;                          // ALIASIDX_BIN itself, whatever
                                                 // ALIASIDX_UNDER_TEST names
};

// The command that runs the program under test: ALIASIDX_BIN, or the
// words of ALIASIDX_UNDER_TEST (the Windows build under Wine), for tests
// that start it through a shell ("exec \"$@\" ...", "sh", words...).
std::vector<std::string> ProgramUnderTest();
// True when that is the Windows build (under Wine). Its standard error is
// then given to the tests as the POSIX program writes it (CR LF as LF,
// drive Z:'s paths with slashes, Wine's own lines left out).
bool UnderWindows();
// The line end of the host the program under test was built for, which
// ends the lines of --help and --version.
std::string ProgramLineEnd();
// What the program under test says of drive `letter` when it cannot reach
// it: a DOS drive with no DOSDRIVE_X on POSIX, a drive the machine does
// not have on Windows.
std::string UnmappedDriveCause(char letter);
// The words of a command kept in an environment variable (separated by
// blanks); none when it is unset.
std::vector<std::string> CommandFromEnvironment(const char* variable);

// A copy of `program` that user `uid` (with that gid) can run: put in
// `dir` (made 0755), since the build tree may lie in a directory that only
// its owner can enter. "" when that user cannot reach `dir` all the same
// (a private TMPDIR, say), with the reason in `why`.
std::string CopyRunnableBy(const std::string& program, const std::string& dir, int uid, std::string& why);

// Runs the program to its end and collects its output and exit code.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A process started and left running; its standard output is a pipe.
struct RunningProcess {
  int Pid = -1;
  int OutputFd = -1;
  int ErrorsFd = -1;  // read at its end (FinishProcess)
  std::string Output;
};
RunningProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options = {});
// Reads its output until a line equal to `line` arrives (false on end or timeout).
bool WaitForLine(RunningProcess& p, const std::string& line, double timeoutSeconds = 30);
// Sends a signal (0: none) and waits for the end; the rest of the output is kept.
ProcessResult FinishProcess(RunningProcess& p, int signal = 0);

// Holds an exclusive region lock on [offset, offset + length) of the file
// in a second process until released.
struct HeldLock {
  RunningProcess Holder;
};
std::optional<HeldLock> HoldLock(const std::string& path, long offset = 0, long length = 12);
void ReleaseLock(HeldLock& lock);
// True when another process could take the lock at once right now.
bool CanLockNow(const std::string& path, long offset = 0, long length = 12);
// After the program under test was killed: true when its locks are free.
// The POSIX kernel drops them as the process dies, so the first probe
// must find them free; the Windows program's are let go by the system a
// moment later (Windows names no time, Wine takes some milliseconds), so
// for it the probe is repeated for up to two seconds.
bool LocksFreedAfterKill(const std::string& path, long offset = 0, long length = 12);

// A run of the POSIX program (ALIASIDX_BIN) with standard error on a
// pseudo-terminal of its own, as an operator watches it.
struct TerminalRun {
  int ExitCode = -1;
  std::string Output;    // standard output, a pipe ("" when it went to the terminal too)
  std::string Raw;       // what the terminal received, byte for byte
  std::string Terminal;  // the same without its carriage returns
};
// The program in `dir`, REZER unset, its standard output a pipe, or the
// same terminal (`outputToo`).
TerminalRun RunWithErrorsOnATerminal(const std::string& dir, const std::vector<std::string>& args,
                                     bool outputToo = false);
