// One run of the program's code on one hostile input file, in-process, for
// the fuzz targets and for the replay test that guards their findings.
//
//   config  the input is CONFIG.SL2 of a board whose USER.SL2 is the sample
//           board; the whole program runs (aliasidx with no arguments).
//   user    the input is USER.SL2 of a multinode board; the whole program
//           runs with -P.
//   alias   the input is an ALIAS.SL2 that another node left between the
//           run's create and its open; the run's alias entry (the name test
//           and the insert into the alias tree) runs on it for every alias
//           of the sample board, under the locks of both files, once the
//           file has passed the run's own layout test (256-byte records).
//
// Each run checks the rules every road must keep and names the first one
// broken in Violation (empty when none): output whose last line is ended; an
// exit code of one of the program's roads; USER.SL2 unchanged but for cleared alias
// length bytes; after a run that printed its summary, a sound ALIAS.SL2;
// an ALIAS.SL2 that was sound before the entry still sound after it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum class FuzzInput { Config, User, Alias };

const char* FuzzInputName(FuzzInput which);
bool FuzzInputFromName(const std::string& name, FuzzInput& which);

struct FuzzOutcome {
  int ExitCode = 0;
  bool RuntimeStopped = false;
  std::string Output;
  std::string Violation;
};

// The first call makes the board directory (a fresh temporary directory,
// the process's working directory from then on).
FuzzOutcome RunFuzzInput(FuzzInput which, const uint8_t* data, size_t size);
