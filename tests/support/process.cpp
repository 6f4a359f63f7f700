/*
 * Runs programs as child processes for the tests and collects what they print and how they end.
 * RunProcess does it in one call with a time limit; StartProcess, WaitForLine and FinishProcess
 * split it up, so a test can act while the program runs. Both ways go through Spawn, Drain and
 * Reap, and the lock functions use them to run a separate lock holder. ALIASIDX_UNDER_TEST can put
 * another command in place of the built program. RunWithErrorsOnATerminal does its own fork,
 * because it needs a pseudo-terminal instead of a pipe.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// The steady clock keeps deadlines right when the system time is changed.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The words of a command in an environment variable (separated by blanks);
// none when it is unset.
std::vector<std::string> Words(const char* variable) {
  const char* text = std::getenv(variable);
  std::vector<std::string> words;
  std::string word;
  // The closing zero ends a word just as a blank does, so the last word is stored too. Repeated
  // blanks give no empty words, and quotes have no special meaning: a path with a blank in it
  // becomes two words.
  for (const char* p = text == nullptr ? "" : text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return words;
}

// The program the whole-job tests run: ALIASIDX_BIN, or the command in the
// environment variable ALIASIDX_UNDER_TEST (the program last), so the same
// tests run the Windows build under Wine:
// ALIASIDX_UNDER_TEST="wine /path/to/aliasidx.exe".
std::vector<std::string> UnderTest() { return Words("ALIASIDX_UNDER_TEST"); }

// Variables that a program run through another (Wine) needs even in a
// cleared environment.
bool KeptForUnderTest(const std::string& key) {
  return key == "HOME" || key == "USER" || key.rfind("WINE", 0) == 0;
}

// The order decides who wins: inherited variables first, then UnsetEnv, then SetEnv, so a name in
// both lists ends up set. The map keeps one value per name.
std::vector<std::string> ChildEnvironment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    // A cleared environment still keeps PATH, for finding the command, and the sanitizers'
    // options.
    if (o.ClearEnv && key != "PATH" && key.rfind("ASAN_", 0) != 0 && key.rfind("UBSAN_", 0) != 0 &&
        !(std::getenv("ALIASIDX_UNDER_TEST") != nullptr && KeptForUnderTest(key)))
      continue;
    env[key] = kv.substr(eq + 1);
  }
  for (const auto& name : o.UnsetEnv) env.erase(name);
  for (const auto& [k, v] : o.SetEnv) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs with stdout and stderr as pipes; stdin is /dev/null.
int Spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& o,
          int& outFd, int& errFd) {
  int out[2], err[2];
  // Close-on-exec drops these descriptors in the new program, while the copies dup2 makes on 1 and
  // 2 stay open. The reader therefore gets end of file once those copies are closed.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env = ChildEnvironment(o);
  std::vector<std::string> command = {program};
  // The replacement depends on the exact path ALIASIDX_BIN; a copy of the program at another path
  // runs as it is.
  if (program == ALIASIDX_BIN && !o.AsBuilt && !UnderTest().empty()) command = UnderTest();
  // These arrays hold pointers into command, args and env, which must not change between here and
  // the exec.
  std::vector<char*> argv, envp;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Ignored signals stay ignored across an exec, so the defaults are restored here whatever the
    // test process has set.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (!o.WorkingDirectory.empty() && chdir(o.WorkingDirectory.c_str()) != 0) _exit(126);
    if (o.FileSizeLimit >= 0) {
      struct rlimit lim = {static_cast<rlim_t>(o.FileSizeLimit), static_cast<rlim_t>(o.FileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Groups go first, then the group id, then the user id: once setuid has given up root, the
    // other two calls would be refused. Exit code 125 marks a failure here, 126 a failed chdir and
    // 127 a failed exec.
    if (o.RunAs >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(o.RunAs)) != 0 ||
                         setuid(static_cast<uid_t>(o.RunAs)) != 0))
      _exit(125);
    // The command of ALIASIDX_UNDER_TEST is looked for on PATH.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its write ends, or its own copies would keep the pipes from ever
  // reaching end of file.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  return pid;
}

// Reads what is available from fd into text; false at end of file.
bool Drain(int fd, std::string& text) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    text.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read counts as still open, so the caller tries again; end of file and other
  // errors count as closed.
  return n < 0 && errno == EINTR;
}

// What the Windows program under Wine writes on standard error, in the
// form the POSIX program gives: Wine's own diagnostics ("wine: ...")
// left out, CR LF as LF, and the host paths of drive Z: (Wine's /) with
// slashes. The tests then hold both programs to the same reasons; the
// Windows forms themselves are shown by tests/wine_check.sh.
std::string ErrorsAsOnPosix(const std::string& errors) {
  std::string out;
  size_t at = 0;
  while (at < errors.size()) {
    size_t end = errors.find('\n', at);
    std::string line = errors.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? errors.size() : end + 1;
    if (line.rfind("wine: ", 0) == 0) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Erasing two characters leaves the backslash after the colon, which becomes the leading
    // slash: "Z:\tmp\USER.SL2: denied" turns into "/tmp/USER.SL2: denied". The inner loop stops at
    // a blank or punctuation mark, so backslashes in later text stay.
    for (size_t z = line.find("Z:\\"); z != std::string::npos; z = line.find("Z:\\", z)) {
      line.erase(z, 2);
      for (size_t i = z; i < line.size() && line[i] != ' ' && line[i] != ':' && line[i] != ';' && line[i] != ','; ++i)
        if (line[i] == '\\') line[i] = '/';
    }
    out += line;
    if (end != std::string::npos) out += '\n';
  }
  return out;
}

// Waits for the child, so it leaves no zombie. Either the exit code or the signal is filled in,
// and the other keeps its initial value.
ProcessResult Reap(int pid, std::string output, std::string errors) {
  ProcessResult r;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.Signal = WTERMSIG(status);
  r.Output = std::move(output);
  r.Errors = std::move(errors);
  return r;
}

}  // namespace

// Returns the path of the copy, or "" with the reason in why. The copy and dir are opened to other
// users with mode 0755, but directories above dir are left alone, which is why access is then
// tried.
std::string CopyRunnableBy(const std::string& program, const std::string& dir, int uid, std::string& why) {
  std::string copy = dir + "/" + program.substr(program.find_last_of('/') + 1);
  std::error_code error;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error || chmod(copy.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) {
    why = "cannot copy " + program + " to " + dir;
    return "";
  }
  // Asked as that user, in a child: every directory on the way must let it in.
  pid_t pid = fork();
  if (pid == 0) {
    // The identity is changed in the child because the test process could not take root back after
    // setuid. access goes by the real user id, which setuid also changes for root.
    bool ok = setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 &&
              setuid(static_cast<uid_t>(uid)) == 0 && access(copy.c_str(), X_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "user " + std::to_string(uid) + " cannot reach " + dir + " (a private temporary directory?)";
    return "";
  }
  return copy;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  int outFd = -1, errFd = -1;
  int pid = Spawn(program, args, options, outFd, errFd);
  if (pid < 0) return {};
  std::string output, errors;
  bool outOpen = true, errOpen = true;
  double deadline = Now() + options.TimeoutSeconds;
  // Both pipes are watched together: if one were read to its end first, a program filling the
  // other would block and neither would finish.
  while (outOpen || errOpen) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int left = static_cast<int>((deadline - Now()) * 1000);
    // A run out of time is killed, and Reap then reports the signal along with the output read so
    // far.
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
    // A hangup can come without POLLIN, and Drain must still run then to see the end of file.
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP))) outOpen = Drain(outFd, output);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP))) errOpen = Drain(errFd, errors);
  }
  close(outFd);
  close(errFd);
  ProcessResult r = Reap(pid, std::move(output), std::move(errors));
  if (program == ALIASIDX_BIN && !options.AsBuilt && UnderWindows()) r.Errors = ErrorsAsOnPosix(r.Errors);
  // The program always prints its banner first, so a run through another
  // program (Wine) that printed nothing most likely never started: what
  // that program said goes into the test's log.
  if (program == ALIASIDX_BIN && !options.AsBuilt && !UnderTest().empty() && r.Output.empty())
    std::fprintf(stderr, "run under %s printed nothing (exit %d); its standard error:\n%s\n",
                 std::getenv("ALIASIDX_UNDER_TEST"), r.ExitCode, r.Errors.c_str());
  return r;
}

std::vector<std::string> CommandFromEnvironment(const char* variable) { return Words(variable); }

// Goes by the last word of the command, so "wine /path/to/aliasidx.exe" counts as Windows while a
// wrapper around a native program does not.
bool UnderWindows() {
  std::vector<std::string> words = UnderTest();
  return !words.empty() && words.back().size() > 4 && words.back().compare(words.back().size() - 4, 4, ".exe") == 0;
}

std::string ProgramLineEnd() { return UnderWindows() ? "\r\n" : "\n"; }

std::string UnmappedDriveCause(char letter) {
  std::string drive = std::string("drive ") + letter + ":";
  if (UnderWindows()) return drive + " does not exist on this machine";
  return drive + " is not mapped to a directory; set DOSDRIVE_" + letter;
}

std::vector<std::string> ProgramUnderTest() {
  std::vector<std::string> words = UnderTest();
  return words.empty() ? std::vector<std::string>{ALIASIDX_BIN} : words;
}

RunningProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options) {
  RunningProcess p;
  p.Pid = Spawn(program, args, options, p.OutputFd, p.ErrorsFd);
  return p;
}

// Compares whole lines without their CR LF or LF, so an unfinished line waits for its line end.
// The text stays in p.Output, where FinishProcess finds it; a new call searches it from the start
// again.
bool WaitForLine(RunningProcess& p, const std::string& line, double timeoutSeconds) {
  double deadline = Now() + timeoutSeconds;
  size_t scanned = 0;
  for (;;) {
    size_t nl;
    while ((nl = p.Output.find('\n', scanned)) != std::string::npos) {
      std::string got = p.Output.substr(scanned, nl - scanned);
      if (!got.empty() && got.back() == '\r') got.pop_back();
      scanned = nl + 1;
      if (got == line) return true;
    }
    int left = static_cast<int>((deadline - Now()) * 1000);
    if (left <= 0) return false;
    struct pollfd fd = {p.OutputFd, POLLIN, 0};
    // A timeout or an interruption goes back to the deadline check above, which decides whether to
    // give up.
    if (poll(&fd, 1, left) <= 0) continue;
    if (!Drain(p.OutputFd, p.Output)) return false;
  }
}

// Sends the signal unless it is 0, reads both pipes to their end and reaps the child. Setting Pid
// to -1 afterwards makes a second call return an empty result.
ProcessResult FinishProcess(RunningProcess& p, int signal) {
  if (p.Pid <= 0) return {};
  if (signal != 0) kill(p.Pid, signal);
  std::string errors;
  bool outOpen = true, errOpen = p.ErrorsFd >= 0;
  while (outOpen || errOpen) {
    // poll skips a negative descriptor, so a pipe that has ended does not keep waking the loop
    // while the other is open.
    struct pollfd fds[2] = {{outOpen ? p.OutputFd : -1, POLLIN, 0}, {errOpen ? p.ErrorsFd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) outOpen = Drain(p.OutputFd, p.Output);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) errOpen = Drain(p.ErrorsFd, errors);
  }
  close(p.OutputFd);
  if (p.ErrorsFd >= 0) close(p.ErrorsFd);
  ProcessResult r = Reap(p.Pid, std::move(p.Output), std::move(errors));
  p.Pid = -1;
  return r;
}

std::optional<HeldLock> HoldLock(const std::string& path, long offset, long length) {
  HeldLock lock;
  lock.Holder = StartProcess(LOCK_HOLDER_BIN, {path, std::to_string(offset), std::to_string(length)});
  // Waiting for "locked" means the lock is really held when the caller gets it. A refused holder
  // exits without that line, which ends its output and the wait.
  if (lock.Holder.Pid <= 0 || !WaitForLine(lock.Holder, "locked")) {
    FinishProcess(lock.Holder, SIGKILL);
    return std::nullopt;
  }
  return lock;
}

// FinishProcess also waits for the holder's end, so its lock is gone on return.
void ReleaseLock(HeldLock& lock) { FinishProcess(lock.Holder, SIGTERM); }

bool CanLockNow(const std::string& path, long offset, long length) {
  ProcessResult r = RunProcess(LOCK_HOLDER_BIN, {path, std::to_string(offset), std::to_string(length), "probe"});
  return r.ExitCode == 0;
}

// A native program is asked about once. Under another command the locks may go a little later, so
// the probe is repeated every 20 ms for about 2 seconds.
bool LocksFreedAfterKill(const std::string& path, long offset, long length) {
  if (UnderTest().empty()) return CanLockNow(path, offset, length);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!CanLockNow(path, offset, length)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the built program in dir with standard error on a pseudo-terminal, and standard output
// there too when outputToo is set. ExitCode is filled in only for a normal exit.
TerminalRun RunWithErrorsOnATerminal(const std::string& dir, const std::vector<std::string>& args, bool outputToo) {
  TerminalRun run;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  std::string slaveName = ptsname(master);
  int out[2];
  if (pipe(out) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    // A session of its own detaches the child from the terminal the tests were started on.
    setsid();
    int slave = open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || dup2(slave, 2) < 0 || dup2(outputToo ? slave : out[1], 1) < 0 || chdir(dir.c_str()) != 0)
      _exit(120);
    close(out[0]);
    unsetenv("REZER");
    std::vector<char*> argv = {const_cast<char*>(ALIASIDX_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ALIASIDX_BIN, argv.data());
    _exit(127);
  }
  close(out[1]);
  // Standard output first, to its end (or, when it goes to the terminal
  // too, the terminal to its end); the terminal meanwhile, so the program
  // never blocks on it.
  struct pollfd fds[2] = {{master, POLLIN, 0}, {outputToo ? -1 : out[0], POLLIN, 0}};
  auto take = [](int fd, std::string& into) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) into.append(chunk, static_cast<size_t>(n));
    return n > 0;
  };
  while (poll(fds, 2, 30000) > 0) {
    // Once the program's side is closed, reading the master fails rather than giving end of file;
    // take treats both as the end.
    if (fds[0].revents != 0 && !take(master, run.Raw)) {
      fds[0].fd = -1;
      if (outputToo) break;
    }
    if (fds[1].revents != 0 && !take(out[0], run.Output)) break;
  }
  // The reason comes after standard output is closed: the rest of the
  // terminal once the program has ended.
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  // Without O_NONBLOCK the last read could wait forever if the terminal's other side were still
  // open; now it fails and ends the loop.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  while (take(master, run.Raw)) {
  }
  close(master);
  close(out[0]);
  run.Terminal = run.Raw;
  // The terminal turns LF into CR LF on output. Raw keeps that form, while Terminal drops the CRs
  // for comparing plain lines.
  run.Terminal.erase(std::remove(run.Terminal.begin(), run.Terminal.end(), '\r'), run.Terminal.end());
  return run;
}
