// The checks of aliasidx-check over the bytes of one record file, for the
// program and for the tests that use it as an oracle in-process. Reads the
// layout on its own and shares no code with recfile/ and tree/.
//
// Checks: the header (file at least 12 bytes; RecordSize holds the links and
// the whole 26-byte key field; DataOffset at least 24, so the tree header
// fits, and within the file); the free list (in range, ends, no cycle, only
// records whose Status is 0xFF); the tree (links in range, each record
// reached at most once, Status 0, every node after all its LessLink-side
// ancestors and before all its GreaterLink-side ancestors by the board's
// string order, a length byte above 25 taken as 25) and NodeCount equal to
// the records in the tree. Records that are in neither the tree nor the
// free list are no fault (a deleted user, a live user whose name was taken).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/layout.h"

constexpr uint32_t kCheckNameKey = NameAt;    // the name tree of USER.SL2
constexpr uint32_t kCheckAliasKey = AliasAt;  // the alias tree of ALIAS.SL2
// Lines of one kind a report lists before it counts the rest.
constexpr long kReportLineCap = 100;

struct RecordCheck {
  long Faults = 0;
  long Warnings = 0;
  // States that the board's own write order leaves between two writes, so
  // a run (or a node) stopped there, and the next run rebuilds from them:
  //   the file empty (a create or a rebuild had just cut it);
  //   a header with nothing behind it but zeros, short of DataOffset, and
  //     FreeHead 0 (a create had written its header, not yet its header area);
  //   FreeHead naming a record whose Status is already 0 and that no tree
  //     reaches, its NextFree going on as a free list does (an allocation
  //     had marked its record, not yet written the header);
  //   one record more in the tree than NodeCount counts (an insert had
  //     linked its record, not yet written the tree header).
  // Anything else out of order is a fault.
  long Interrupted = 0;
  int32_t Records = 0;
  int32_t InTree = 0;
  int32_t Free = 0;
  // The header was usable, so the records were looked at.
  bool RecordsRead = false;
  // The records reached from Root, each once, in the order of the walk (a
  // record before those below it); what the board's tree search can find.
  std::vector<int32_t> TreeRecords;
  // "fault: ...", "warning: ..." and "interrupted: ..." lines, the first
  // 100 of each kind, then "... N more faults" / "... N more warnings".
  std::vector<std::string> Lines;
  bool Sound() const { return Faults == 0; }
  // Sound, and not left between two writes of a run.
  bool Settled() const { return Faults == 0 && Interrupted == 0; }
};

// bytes: the whole file, or no more than its header when fileSize is
// beyond 2 GiB (that alone is a fault). keyAt: the byte of the tree's key
// field in a record.
RecordCheck CheckRecordFile(const std::vector<uint8_t>& bytes, uint64_t fileSize, uint32_t keyAt);

// What in the bytes of USER.SL2 makes a run refuse the file before it
// changes anything, in the run's words; "" when the run goes on to build.
// bytes as for CheckRecordFile. In the order the run meets them: a file
// shorter than its header (the header's read comes short); a header that
// describes no records (RecordSize below 6, DataOffset below 12); a record
// size other than 256; a file beyond 2 GiB (the run's size query stops
// it); records that begin beyond the end; a name tree the run cannot
// follow: from Root, depth-first, every link of every record reached, one
// that is negative, names a record whose 256 bytes do not lie wholly in
// the file, or leads back to a record on the path from Root to it. A
// record reached again by another path, a free record in the tree or keys
// out of order are faults of CheckRecordFile, not refusals: the run walks
// such a tree.
std::string UserFileRefusal(const std::vector<uint8_t>& bytes, uint64_t fileSize);

// The text in double quotes as the check's lines show a key: bytes outside
// printable ASCII, the double quote and the backslash as \xHH.
std::string QuotedText(const uint8_t* text, uint32_t length);
