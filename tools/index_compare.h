// The board mode's comparison of a board's two files: which aliases a run
// over this USER.SL2 enters into ALIAS.SL2, against what ALIAS.SL2's tree
// holds. Reads the layout on its own, like the rest of the checker.
//
// The run's rule, over the records of USER.SL2 in order: a Status other
// than 0, or an alias length byte of 0, is skipped; alias and name are cut
// to 25 characters (a length byte above 25 counts as 25); the alias is
// rejected when it equals, byte for byte, the name of a record in the name
// tree, or an alias an earlier record entered; otherwise it is entered,
// with the user's name. The name tree is the set of records reached from
// its Root: for a sound tree, exactly what the run's tree search finds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/record_check.h"

struct IndexComparison {
  long Entered = 0;  // aliases a run enters
  long Missing = 0;  // of those, not in ALIAS.SL2's tree with the user's name
  long Foreign = 0;  // records of ALIAS.SL2's tree that no run enters as they are
  // "incomplete: ..." lines, the first 100 and then "... N more incomplete";
  // then "foreign entry: ..." lines, capped the same way.
  std::vector<std::string> Lines;
  bool Whole() const { return Missing == 0 && Foreign == 0; }
};

// user and alias: the whole files, as checked into userCheck (name key)
// and aliasCheck (alias key); both must have RecordsRead, and USER.SL2 must
// have 256-byte records, as the run reads them.
IndexComparison CompareIndex(const std::vector<uint8_t>& user, const RecordCheck& userCheck,
                             const std::vector<uint8_t>& alias, const RecordCheck& aliasCheck);
