// Running a piece of the program in a forked child, whose reports and
// roads out end that child through the program's own exit path rather than
// the test. For the tests that link the layers in-process.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/console.h"

struct ChildResult {
  int ExitCode = -1;  // -1 when ended by a signal
  std::string Output;
};

// Runs body in a forked child whose standard output is collected. The
// child ends through the program's own exit path, or with body's result
// when body returns. A child that hangs is ended by SIGALRM.
inline ChildResult RunInChild(const std::function<int()>& body) {
  ConsoleFlush();
  std::fflush(stdout);
  int fds[2];
  ChildResult result;
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    alarm(60);
    int code = body();
    ConsoleFlush();
    _exit(code);
  }
  close(fds[1]);
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.Output.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
