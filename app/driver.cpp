// The program driver: start-up, the command line, the banner, the
// configuration gate and the explanation lines; then the alias run.
#include "app/driver.h"

#include "app/alias_run.h"
#include "app/user_files.h"
#include "bbsconfig/config.h"
#include "multitask/multitask.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "recfile/recfile.h"

bool PurgeDuplicates = false;

namespace {

constexpr int16_t kLowestUsableVersion = 300;

}  // namespace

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

void RunProgram(int argc, const char* const* argv) {
  OpenStandardHandles();
  InstallBreakHandlers();
  DetectMultitasker();
  InitRecordFiles();
  InitConfig();
  InitUserFiles();

  ParseCommandLine(argc, argv);
  ConsoleLine("ALIASIDX v1.0 - Alias index builder for multinode boards, by the aliasidx team");
  ConsoleLine("Copyright (c) 2026 the aliasidx developers. Free software, no warranty.");
  ConsoleLine("");
  if (!LoadConfig()) {
    ConsoleLine("Could not open CONFIG.SL2");
    Terminate(0);
  }
  CloseConfig();
  if (ConfigVersion() < kLowestUsableVersion) {
    ConsoleLine("This program is only for use with Searchlight 3.5A+.");
    Terminate(0);
  }
  ConsoleLine("This program reads all aliases from the USER.SL2 file and creates a new");
  ConsoleLine("ALIAS.SL2 file from them. It is only useful for Searchlight 3.5A+.");
  ConsoleLine("");
  ConsoleLine(PurgeDuplicates ? "* Duplicate aliases will be purged from USER.SL2 *"
                              : "Use -P to purge duplicate aliases from the user file");
  ConsoleLine("");
  RunAliasCollection();
  Terminate(0);
}
