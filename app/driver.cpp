// The program driver: start-up, the command line, the banner, the
// configuration gate and the explanation lines; then the alias run.
#include "app/driver.h"

#include <cstdio>
#include <cstring>

#include "app/alias_run.h"
#include "app/user_files.h"
#include "bbsconfig/config.h"
#include "multitask/multitask.h"
#include "platform/console.h"
#include "platform/reasons.h"
#include "platform/runtime.h"
#include "recfile/recfile.h"

namespace {

// Set by the command line; the run clears a rejected alias in USER.SL2
// only when it is set.
bool PurgeDuplicates = false;

constexpr int16_t kLowestUsableVersion = 300;

#ifndef ALIASIDX_VERSION
#define ALIASIDX_VERSION "1.0.0"
#endif

// The command line, as the help and the refusal of an option give it.
constexpr const char kSynopsis[] = "aliasidx [-P] [--quiet] [--dry-run]";

// A dry run opens every file, the configuration's included, with read
// access and deny none: it cannot change one, whatever a layer below would
// try, and needs no write access to any.
constexpr uint8_t kDryRunOpenMode = 0x40;

// The long options: help or the version instead of a run, or how a run
// goes (--quiet, --dry-run). Only these exact texts count: under the
// board's rules for arguments each of them is ignored, so no batch file
// that runs the program can mean one, and none changes what an argument
// of a batch file means. Any other argument that begins with "--" is
// refused before a file is opened: no batch file of the board passes one,
// and a script that asks for an option the program does not have must not
// have its board purged.
enum class Request { Run, Help, Version, Refused };

Request ParseRequest(int argc, const char* const* argv, const char*& refused, RunRequest& run) {
  Request request = Request::Run;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-?") == 0 || std::strcmp(a, "/?") == 0) {
      if (request == Request::Run) request = Request::Help;
    } else if (std::strcmp(a, "--version") == 0) {
      if (request == Request::Run) request = Request::Version;
    } else if (std::strcmp(a, "--quiet") == 0) {
      run.Quiet = true;
    } else if (std::strcmp(a, "--dry-run") == 0) {
      run.DryRun = true;
    } else if (a[0] == '-' && a[1] == '-') {
      refused = a;
      return Request::Refused;
    }
  }
  return request;
}

void PrintUsage() {
  static const char* const kHead[] = {
      "",
      "Rebuilds the board's alias index ALIAS.SL2 from every alias in USER.SL2.",
      "An alias that equals a user's name, or that a user in an earlier record",
      "already holds, is not entered and is shown with \"* NOT ADDED *\".",
      "",
      "  -P         also clear such aliases in USER.SL2 (/P, -p and P work too)",
      "  --quiet    of the alias lines, print only the rejected ones (with their",
      "             purge lines); the summary as ever",
      "  --dry-run  read the board as a run does, with the same checks and locks,",
      "             and print what the run would do, changing no file; a purge",
      "             line reads \" - would be purged from user file\". It needs",
      "             read access only: it cannot tell whether the run may write",
      "  --help     this text;  --version  the program's version",
      "",
      "Any other argument is ignored, as the board's batch files expect, except",
      "one that begins with \"--\": that is refused (exit code 1) before any",
      "file is opened.",
      "",
      "When standard error is a terminal and standard output is not, a long run",
      "shows its progress on standard error, on one line rewritten in place.",
      "",
  };
  static const char* const kSearchMapped[] = {
      "The board is found through CONFIG.SL2: in the current directory, else in",
      "the directory named by REZER (a host path such as /srv/bbs, or a DOS path",
      "such as C:\\BBS). DOS drive X: is the directory named by DOSDRIVE_X, for",
      "example DOSDRIVE_C=/srv/dos/c. USER.SL2 and ALIAS.SL2 are found through",
      "the data path stored in CONFIG.SL2.",
  };
  static const char* const kSearchOwn[] = {
      "The board is found through CONFIG.SL2: in the current directory, else in",
      "the directory named by REZER (such as C:\\BBS or \\\\server\\bbs). USER.SL2 and",
      "ALIAS.SL2 are found through the data path stored in CONFIG.SL2, which",
      "names Windows' own drives and directories.",
  };
  static const char* const kTail[] = {
      "",
      "Exit codes: 0 the index was built (a dry run: it went through); 1 the",
      "run refused and built nothing (no CONFIG.SL2, a refused configuration,",
      "a file that could not be created or opened, a lock another node kept);",
      "2 a file error (READ, WRITE, TREE, Invalid file, sharing); 255 broken",
      "off. A dry run ends as the run would, but for what only writing meets.",
      "After a refusal or a stop, one line on standard error says why.",
      "See aliasidx(1).",
  };
  ConsoleWrite("Usage: ");
  ConsoleWrite(kSynopsis);
  ConsoleEndLine();
  for (const char* line : kHead) ConsoleLine(line);
  if (DosDriveLettersMapped()) {
    for (const char* line : kSearchMapped) ConsoleLine(line);
  } else {
    for (const char* line : kSearchOwn) ConsoleLine(line);
  }
  for (const char* line : kTail) ConsoleLine(line);
}

// -P, /P, P, -Purge, -px...: one leading "-" or "/" is dropped, then a
// first character p or P sets purging. Everything else is ignored, as
// batch files expect.
void ParseCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* text = argv[i];
    if (text[0] == '-' || text[0] == '/') ++text;
    if (text[0] == 'p' || text[0] == 'P') PurgeDuplicates = true;
  }
}

}  // namespace


void RunProgram(int argc, const char* const* argv) {
  OpenStandardHandles();
  InstallBreakHandlers();
  DetectMultitasker();
  InitRecordFiles();
  InitConfig();
  InitUserFiles();

  // Help and the version open, create and change no file; their lines
  // end as the host's text does, for the scripts that read them.
  const char* refused = nullptr;
  RunRequest run;
  switch (ParseRequest(argc, argv, refused, run)) {
    case Request::Help:
      ConsoleUseHostLineEnd();
      PrintUsage();
      Terminate(kExitBuilt);
    case Request::Version:
      ConsoleUseHostLineEnd();
      ConsoleLine("aliasidx " ALIASIDX_VERSION);
      Terminate(kExitBuilt);
    case Request::Refused: {
      PString reason;
      PAssign(reason, "unknown option ");
      PAppend(reason, refused);
      PAppend(reason, "; usage: ");
      PAppend(reason, kSynopsis);
      PAppend(reason, " (aliasidx --help tells more)");
      NoteReason(reason);
      Terminate(kExitRefused);
    }
    case Request::Run: break;
  }
  PurgeDuplicates = false;
  ParseCommandLine(argc, argv);
  run.Purge = PurgeDuplicates;
  if (run.DryRun) FileMode = kDryRunOpenMode;
  ConsoleLine("ALIASIDX v1.0 - Alias index builder for multinode boards, by the aliasidx team");
  ConsoleLine("Copyright (c) 2026 the aliasidx developers. Free software, no warranty.");
  ConsoleLine("");
  if (!LoadConfig()) {
    ConsoleLine("Could not open CONFIG.SL2");
    Terminate(kExitRefused);
  }
  CloseConfig();
  if (ConfigVersion() < kLowestUsableVersion) {
    ConsoleLine("This program is only for use with Searchlight 3.5A+.");
    char cause[120];
    std::snprintf(cause, sizeof cause, "is of version %d; this program needs a board of version %d or later",
                  ConfigVersion(), kLowestUsableVersion);
    NoteFileText(ConfigFileName(), cause);
    Terminate(kExitRefused);
  }
  ConsoleLine("This program reads all aliases from the USER.SL2 file and creates a new");
  ConsoleLine("ALIAS.SL2 file from them. It is only useful for Searchlight 3.5A+.");
  ConsoleLine("");
  ConsoleLine(PurgeDuplicates ? "* Duplicate aliases will be purged from USER.SL2 *"
                              : "Use -P to purge duplicate aliases from the user file");
  // A dry run's log must never pass for a real run's.
  if (run.DryRun) ConsoleLine("* Dry run: USER.SL2 and ALIAS.SL2 will not be changed *");
  ConsoleLine("");
  Terminate(RunAliasCollection(run) ? kExitBuilt : kExitRefused);
}
