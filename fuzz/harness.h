// One run of the program's code on one hostile input file, in-process,
// over files in memory (fuzz/memory_host, FILES memory of aliasidx_platform),
// for the fuzz targets and for the replay test that guards their findings.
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
//   build   the input is USER.SL2 as for user; after a run that printed
//           its summary the same board is laid out again and every live
//           user's alias entered one by one into the empty index, the name
//           test a search of the name tree on the file and the entry an
//           insert into the alias tree on the file, as the board's own
//           programs enter an alias: the run's ALIAS.SL2, written whole
//           from memory, must be that file byte for byte, and its summary
//           must count its entries.
//   nodes   the input is the first byte (bit 0 a multinode board, bit 1 a
//           run without -P), then another node's operations (add a user,
//           with an alias or without; change a byte of a record; set an
//           alias; lock a record for a while), each at a moment of the
//           whole program's run on a board of 257 users, two batch reads:
//           after any read of USER.SL2 or ALIAS.SL2 on a multinode board
//           (the header reads, the two batch reads, the purges' reads),
//           after a batch read on a single-node one (the run's reads of
//           the file, and its reads again when the node changed it). An
//           operation a lock keeps out is tried again at the next moments.
//
// Each run checks the rules every road must keep and names the first one
// broken in Violation (empty when none): output whose last line is ended;
// an exit code of one of the program's roads; USER.SL2 unchanged but for
// cleared alias length bytes; after a run that printed its summary, exit
// code 0 and a sound ALIAS.SL2 that holds what the checker's comparison
// says a run enters; an ALIAS.SL2 that was sound before the entry still
// sound after it. A run that stopped is followed by the next run on the
// files it left, the disk healthy: that one builds a whole index (exit 0)
// or stops the same way (exit code and last line); after the alias entry
// the next run is the whole program, which must build the index. For
// nodes, USER.SL2 is held against what the node left in it, and after a
// summary the index against the final USER.SL2: every alias of a record
// the node left alone that no user's name holds is entered, every entry
// the node made is there, and every entry is a user's alias as it stood
// at some moment of the run, or the node's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class FuzzInput { Config, User, Alias, Build, Nodes };

const char* FuzzInputName(FuzzInput which);
bool FuzzInputFromName(const std::string& name, FuzzInput& which);

// A board file, by its name under the board's directory ("USER.SL2",
// "SUB/USER.SL2").
using FuzzFile = std::pair<std::string, std::vector<uint8_t>>;

// The board a run starts from, as a test lays it out on real files: the
// board directory is both the working directory and drive C: (DOSDRIVE_C),
// REZER unset; a subdirectory SUB is always there.
struct FuzzBoard {
  std::vector<FuzzFile> Files;
  std::vector<std::string> Arguments;  // after the program's name
};
// The board of the whole program's run for config, user and build.
FuzzBoard FuzzBoardFor(FuzzInput which, const uint8_t* data, size_t size);

struct FuzzOutcome {
  int ExitCode = 0;
  bool RuntimeStopped = false;
  std::string Output;
  std::string Violation;
  // The record files of the board after the (first) run, those there.
  std::vector<FuzzFile> Files;
  // nodes: the other node's operations that changed a file.
  int NodeChanges = 0;
};

FuzzOutcome RunFuzzInput(FuzzInput which, const uint8_t* data, size_t size);
