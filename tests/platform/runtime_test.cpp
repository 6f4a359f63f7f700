// The roads out of the program, run in a separate process each: the
// exit-time procedures, the run-time stop, the break, and console output
// that fails or waits in the buffer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/signal_cases.h"

namespace {

ProcessResult Probe(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  ProcessOptions o = options;
  o.TimeoutSeconds = 30;
  return RunProcess(RUNTIME_PROBE_BIN, args, o);
}

TEST(RuntimeExitProcs, RunMostRecentlyRegisteredFirstThenTheCodeIsTheExitCode) {
  ProcessResult r = Probe({"order"});
  EXPECT_EQ(r.Output, CrLf({"main", "exit C", "exit B", "exit A"}));
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Errors, "");
}

TEST(RuntimeExitProcs, AProcedureThatEndsTheProgramLetsTheRestRunOnceEach) {
  ProcessResult r = Probe({"nested"});
  EXPECT_EQ(r.Output, CrLf({"exit C", "exit B", "exit A"}));
  EXPECT_EQ(r.ExitCode, 4);
}

TEST(RuntimeStop, PrintsTheLineAfterTheExitProcsAndExitsWithTheCode) {
  struct Case {
    const char* code;
    const char* shown;
  } cases[] = {{"2", "002"}, {"103", "103"}, {"161", "161"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stop ") + c.code);
    ProcessResult r = Probe({"stop", c.code});
    EXPECT_EQ(r.Output, CrLf({"before", "exit A", std::string("Runtime error ") + c.shown + " at 0401:003A."}));
    EXPECT_EQ(r.ExitCode, std::atoi(c.code));
    // The reason follows on standard error.
    EXPECT_EQ(r.Errors.rfind(std::string("aliasidx: run-time error ") + c.shown + ": ", 0), 0u) << r.Errors;
    EXPECT_EQ(r.Errors.find('\n'), r.Errors.size() - 1) << r.Errors;
  }
}

TEST(RuntimeStop, MemoryThatCannotBeHadIs203) {
  ProcessOptions o;
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.SetEnv["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1";
  ProcessResult r = Probe({"nomem"}, o);
  EXPECT_TRUE(std::regex_match(r.Output, std::regex("exit A\r\nRuntime error 203 at 0001:[0-9A-F]{4}\\.\r\n")))
      << r.Output;
  EXPECT_EQ(r.ExitCode, 203);
}

class BreakSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(BreakSignalTest, EndsWith255PrintingNothingAfterTheExitProcs) {
  TempDir dir;
  std::string marker = dir / "closed";
  RunningProcess p = StartProcess(RUNTIME_PROBE_BIN, {"break", marker});
  ASSERT_TRUE(WaitForLine(p, "ready", 10));
  ProcessResult r = FinishProcess(p, GetParam().Number);
  EXPECT_EQ(r.Output, CrLf({"ready"}));
  EXPECT_EQ(r.ExitCode, 255);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_TRUE(FileExists(marker));
}

INSTANTIATE_TEST_SUITE_P(RuntimeBreak, BreakSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}, SignalCase{"SIGQUIT", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.Label); });

TEST(RuntimeBreak, IsIgnoredOnceTheExitPathHasBegun) {
  ProcessResult r = Probe({"breakinexit"});
  EXPECT_EQ(r.Output, CrLf({"exit A"}));
  EXPECT_EQ(r.ExitCode, 7);
}

// The reason noted last is written after the board's lines of a refusal
// or a stop, and by no break, however late in the run it comes.
TEST(RuntimeBreak, WritesNoReasonNotedBeforeIt) {
  ProcessResult refused = Probe({"noted", "1"});
  EXPECT_EQ(refused.Output, CrLf({"after the note"}));
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Errors, "aliasidx: a reason noted on the way\n");
  ProcessResult broken = Probe({"noted", "break"});
  EXPECT_EQ(broken.Output, "");
  EXPECT_EQ(broken.ExitCode, 255);
  EXPECT_EQ(broken.Errors, "");
}

TEST(HostConsole, UntestedLinesWaitInTheBufferUntilAFlush) {
  ProcessResult r = Probe({"buffer"});
  std::string expected = "raw\r\n" + std::string(200, 'x') + "one\r\ntwo\r\nraw2\r\nthreeraw3\r\n";
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(r.Output.substr(0, 40), expected.substr(0, 40));
  EXPECT_TRUE(r.Output == expected) << "whole output differs, " << r.Output.size() << " bytes";
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(HostConsole, OnATerminalEachLineGoesOutWhenItEnds) {
  ProcessResult r = Probe({"tty"});
  EXPECT_EQ(r.Output, "partial one\r\n");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(HostConsole, AFailedWriteStopsOnlyWhenItIsTested) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"full", "untested"}, 0},   // an untested write fails silently
      {{"full", "tested"}, 101},   // a full disk is a short write
      {{"full", "stop"}, 2},       // an unprintable stop line keeps its code
      {{"pipe"}, 101},             // a closed pipe: no death by SIGPIPE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ProcessResult r = Probe(c.args);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(r.Signal, 0);
    // A stop says why on standard error; a run that went on says nothing.
    if (c.exitCode == 0) {
      EXPECT_EQ(r.Errors, "");
    } else {
      EXPECT_EQ(r.Errors.rfind("aliasidx: run-time error ", 0), 0u) << r.Errors;
    }
  }
}

TEST(HostFileSizeLimit, AWritePastTheFileSizeLimitIsShortNotADeath) {
  TempDir dir;
  ProcessResult r = Probe({"fsize", dir / "ALIAS.SL2"});
  // "write CODE position P": the DOS code of a 200-byte write under a
  // limit of 100 bytes, and the variable's position after it.
  EXPECT_EQ(r.Output, CrLf({"write 101 position 100"}));
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(FileSize(dir / "ALIAS.SL2"), 100);
}

}  // namespace
