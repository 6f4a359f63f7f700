// The whole program run on a board in a forked child over the simulated
// platform (the host's answers unless the test scripted another), for
// tests that must act at a chosen call of a run, fail one, or keep its
// journal.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "app/driver.h"
#include "platform/runtime.h"
#include "tests/support/board.h"
#include "tests/support/child.h"
#include "tests/support/sim/sim_files.h"
#include "tests/support/sim/sim_interrupts.h"

// `arrange` sets the simulated platform up in the child; `atEnd` runs
// there after everything the program does at its end (registered first,
// it runs last), for what the child must hand back through a file.
// dryRun: the run is given --dry-run as well.
inline ChildResult RunOnSimulatedPlatform(const Board& b, bool purge, const std::function<void()>& arrange = [] {},
                                          void (*atEnd)() = nullptr, bool dryRun = false) {
  return RunInChild([&]() -> int {
    if (chdir(b.dir.Path.c_str()) != 0) return 120;
    unsetenv("REZER");
    siminterrupts::Reset();
    simfiles::Reset();
    arrange();
    if (atEnd != nullptr) RegisterExitProc(atEnd);
    const char* argv[] = {"aliasidx", nullptr, nullptr, nullptr};
    int argc = 1;
    if (purge) argv[argc++] = "-P";
    if (dryRun) argv[argc++] = "--dry-run";
    RunProgram(argc, argv);
    return 121;
  });
}
