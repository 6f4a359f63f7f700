// What a run of aliasidx must leave behind, worked out from the stored
// USER.SL2 alone: the alias lines and summary, the ALIAS.SL2 image (header,
// header area with the tree header, every record in use, the free records,
// file size) and USER.SL2 after the run. Written from the rules of the
// board's files, sharing no code with the program.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.h"

struct ExpectedRun {
  std::vector<std::string> Lines;  // alias lines, "" and the summary
  Bytes Alias;                     // ALIAS.SL2
  Bytes User;                      // USER.SL2 afterwards
  int Entered = 0;
  int Rejected = 0;
};

// USER.SL2 as stored (256-byte records); purge: the -P switch. A run that
// ends after its first `handled` records prints no summary.
ExpectedRun ModelRun(const Bytes& user, bool purge, size_t handled = SIZE_MAX);

// ALIAS.SL2 as a create leaves it: 524 bytes, one free record.
Bytes FreshAliasFile();

