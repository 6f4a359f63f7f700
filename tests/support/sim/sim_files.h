// The simulated DOS file services, for tests of what the host never
// answers: a lock refused with 1, 6 or 36, a refused unlock, a read that is
// denied and then short, a commit that fails, a handle whose idea of the
// file size lags behind. Every Dos* function of platform/dos.h forwards to
// the DOS rules over the host (namespace files, platform/file_services.h)
// unless a scripted answer matches the call;
// every call is recorded, scripted or not, so a test can show the exact
// retry loops and the order of writes.
//
// A script entry names the kind of call and the end of the DOS file name
// it applies to (ASCII case-insensitive; "" matches every file). Calls
// that only carry a handle (lock, unlock, commit, duplicate, close handle)
// are matched by the name the handle was opened under. Entries are tried
// in the order given; the first one that matches and has uses left
// answers, and uses one up. So "5 refusals, then the host" is one entry
// with Times 5, and "denied once, then short" is two entries.
//
// A scripted open or create answers without a host call and leaves the
// variable as it was; a scripted close still closes on the host, so no
// descriptor is lost; a scripted lock, unlock, commit or duplicate makes
// no host call. Positioning is no call at all and is not recorded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace simfiles {

enum class Kind : uint8_t {
  Open,         // 3Dh, DosReset
  Create,       // 3Ch, DosRewrite
  Close,        // 3Eh through a file variable, DosClose
  Read,         // 3Fh
  Write,        // 40h
  Size,         // 42h to the end, DosFileSize
  Lock,         // 5Ch sub-function 0
  Unlock,       // 5Ch sub-function 1
  Commit,       // 68h
  Duplicate,    // 45h
  CloseHandle,  // 3Eh on a bare handle
  Truncate,     // 40h with CX = 0: the file cut at the position
};

constexpr int kAlways = -1;

struct Script {
  Kind What = Kind::Read;
  std::string NameEnd;   // "" matches every file
  DosCode Answer = 0;    // the code the call gives
  int Times = kAlways;   // uses left, kAlways for every matching call
  // Read/Write: records really moved through the host before Answer is
  // given (a short transfer: Answer 100 or 101 with Moved below the count).
  // Size: the size in records answered with Answer 0. Otherwise unused.
  uint32_t Moved = 0;
  // Matching calls let through to the host before this entry answers, so
  // "the fifth commit fails" is Skip 4, Times 1.
  int Skip = 0;
};

// One call as made: the kind, the DOS name (of the variable, or the one
// the handle was opened under), the byte offset and byte count of a
// transfer (the region of a lock; the size answered by a size query), the
// answer, and whether a script gave it.
struct Call {
  Kind What = Kind::Read;
  std::string Name;
  int32_t Handle = -1;
  uint32_t Offset = 0;
  uint32_t Count = 0;
  DosCode Answer = 0;
  bool Scripted = false;
};

// Forgets every script and every recorded call. Handles still open keep
// the names they were opened under.
void Reset();

void Add(const Script& s);
// The common scripts.
void AnswerLocks(const std::string& nameEnd, DosCode code, int times = kAlways);
void AnswerUnlocks(const std::string& nameEnd, DosCode code, int times = kAlways);
void AnswerReads(const std::string& nameEnd, DosCode code, int times = kAlways);
void AnswerWrites(const std::string& nameEnd, DosCode code, int times = kAlways);
// The next `times` reads (writes) move only `records` records, then say 100 (101).
void ShortReads(const std::string& nameEnd, uint32_t records, int times = 1);
void ShortWrites(const std::string& nameEnd, uint32_t records, int times = 1);
// The next `times` size queries answer `records` instead of the host's size.
void AnswerSize(const std::string& nameEnd, uint32_t records, int times = 1);

// A step of the test's own at a moment it chooses, for races that no
// timing could hit every time (another program renaming a file, a node
// changing a record between two of the run's calls): `what` runs once,
// right after the first call for which `when` is true has been made and
// recorded, before its answer goes back to the program. Steps are kept
// until they run or Reset is called; the calls a step makes itself are
// recorded too, and never start a step.
void After(std::function<bool(const Call&)> when, std::function<void()> what);

// The journal, for tests of what a power loss leaves: with it kept, every
// change that reached the host file, in order, named by its DOS name: the
// bytes of each write, each cut (a create cuts to 0; one that made the
// file anew is a Create), each commit that succeeded.
struct Change {
  enum Op : uint8_t { Write, Cut, Create, Commit };
  Op What = Write;
  std::string Name;
  uint32_t Offset = 0;        // Write: where; Cut: the new size
  std::vector<uint8_t> Bytes; // Write: what was written
};
void KeepJournal();
const std::vector<Change>& Journal();

// The record, oldest first.
const std::vector<Call>& Calls();
void ClearCalls();
// Recorded calls of one kind, on files whose name ends with nameEnd.
std::vector<Call> CallsOf(Kind what, const std::string& nameEnd = "");
size_t CountCalls(Kind what, const std::string& nameEnd = "");

const char* KindName(Kind what);

}  // namespace simfiles
