// The alias collection run: a new ALIAS.SL2, then every record of USER.SL2
// in batches of up to 255 under the locks of both files, one line per
// alias, the purge of rejected aliases with -P, and the summary.
#include "app/alias_run.h"

#include <cstdio>
#include <cstring>

#include "app/driver.h"
#include "app/old_index.h"
#include "app/user_files.h"
#include "bbsconfig/config.h"
#include "platform/console.h"
#include "platform/reasons.h"
#include "platform/runtime.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceAliasRun;

namespace {

constexpr int32_t kBatchRecords = 255;
constexpr uint32_t kBatchBufferSize = kBatchRecords * kUserRecordSize;  // 65,280 bytes

// The run's state, one instance for the whole run.
int32_t RemainingRecords = 0;  // records of USER.SL2 not yet handed to a batch
int32_t BatchOffset = 0;       // byte offset of the next batch's first record
int32_t UsersProcessed = 0;    // the record count, less every record without a user
int32_t AliasesFound = 0;      // aliases entered
int32_t DuplicateCount = 0;    // aliases not entered
bool UserFileWritten = false;  // a purge wrote to USER.SL2
bool Purge = false;            // -P: rejected aliases are cleared in USER.SL2
int32_t PurgeLinesLost = 0;    // purges made whose line standard output lost

constexpr uint8_t kFieldWidth = 26;

uint8_t* BatchBuffer = nullptr;

// The walk reads 256-byte records from DataOffset up to the end of the
// file; a file laid out otherwise would be misread, so it is refused
// before any record is read or written.
[[noreturn]] void RefuseFile(const RecordFile& f, const char* reason, int64_t value, const char* tail) {
  NoteFileText(f.File.Name,
               "is not laid out as the board's user file; restore it from a backup (aliasidx-check --board tells "
               "what else is wrong)");
  PString line;
  PAssign(line, "Invalid file ");
  PAppend(line, FileNameText(f.File));
  PAppend(line, ": ");
  PAppend(line, reason);
  PAppendNumber(line, value);
  PAppend(line, tail);
  ReportFileStop(f.File, line);
}

void CheckLayout(RecordFile& f) {
  if (f.RecordSize != kUserRecordSize) RefuseFile(f, "record size ", f.RecordSize, ", expected 256");
  int32_t size = 0;
  RUNTIME_CHECK(DosFileSize(f.File, size));
  if (f.DataOffset > size) RefuseFile(f, "records begin at byte ", f.DataOffset, ", beyond the end of the file");
}

// ALIAS.SL2 lies open to other nodes between its create and its lock:
// another copy of the run may have built a whole index in it meanwhile, or
// a node entered an alias. Filling that file would turn every alias
// already there into a duplicate and, with -P, purge it from USER.SL2.
// Only the empty file that a create leaves (one free record, an empty
// tree) is filled as it is.
bool AliasFileStillNew() {
  int32_t size = 0;
  RUNTIME_CHECK(DosFileSize(AliasFile.File, size));
  if (size != kAliasDataOffset + kUserRecordSize) return false;
  RecordFileHeader header;
  ReadHeader(AliasFile, header);
  TreeHeader tree;
  ReadTreeHeader(AliasFile, tree);
  return header.RecordSize == kUserRecordSize && header.DataOffset == kAliasDataOffset &&
         header.FreeHead == kAliasInitialFree && tree.Root == 0 && tree.NodeCount == 0;
}

void PrintCount(int32_t count, const char* text) {
  PString line;
  PAppendNumber(line, count);
  PAppend(line, text);
  ConsoleWrite(line);
  ConsoleEndLine();
}

void PrintSummary() {
  ConsoleLine("");
  PrintCount(UsersProcessed, " users processed");
  PrintCount(AliasesFound, " aliases found");
  if (DuplicateCount > 0) PrintCount(DuplicateCount, " duplicate aliases!");
}

// The same text in a field of two records (the length byte read as at
// most 25, the characters up to it).
bool SameField(const uint8_t* a, const uint8_t* b, uint32_t field) {
  uint8_t length = FieldLength(a + field, kFieldCapacity);
  if (length != FieldLength(b + field, kFieldCapacity)) return false;
  for (uint8_t i = 1; i <= length; ++i)
    if (a[field + i] != b[field + i]) return false;
  return true;
}

// Clears the alias length byte of a rejected user in USER.SL2. The batch
// was read long before, and a node may have changed the record since
// (its last call, its alias, or the record given to another user), so
// the record is taken as a node editing it takes it: its region locked
// (waited for like every lock; no lock call on a single-node board), read
// again, and changed only if it still holds the same user with the same
// rejected alias. What goes back is what was just read, that one byte
// cleared: every other byte a node wrote stays. Otherwise nothing is
// written and no purge line printed. A transfer that still fails is
// reported and ends the run, so the operator is never told of a purge
// that did not happen. The purge line goes out at once: after a kill, the
// log names every purge but the one in flight.
//
// The purge lines are the only record of the purges: once standard output
// cannot be written, no purge is made (the rejected alias's own line is
// pushed out first to find out), and a purge whose line was lost is
// counted for the reason.
void PurgeAlias(const uint8_t* batchRecord, int32_t place) {
  ConsoleFlush();
  if (ConsoleOutputLost()) return;
  if (!LockRecordRegion(UserFile, place, kUserRecordSize)) return;
  uint8_t now[kUserRecordSize];
  ReadBlock(UserFile.File, now, place, kUserRecordSize);
  bool same = now[kUserStatus] == kStatusInUse && SameField(now, batchRecord, kUserName) &&
              SameField(now, batchRecord, kUserAlias) && now[kUserAlias] != 0;
  if (same) {
    now[kUserAlias] = 0;
    WriteBlock(UserFile.File, now, place, kUserRecordSize);
    UserFileWritten = true;
  }
  UnlockRecordRegion(UserFile, place, kUserRecordSize);
  if (!same) return;
  ConsoleLine(" - purged from user file");
  ConsoleFlush();
  if (ConsoleOutputLost()) ++PurgeLinesLost;
}

// The index is built but standard output was lost: the run says so on
// standard error, and how many purge lines went with it, and ends with
// its own exit code rather than 0.
[[noreturn]] void EndWithOutputLost() {
  char words[128];
  ConsoleFailureText(words);
  char reason[320];
  if (!Purge) {
    std::snprintf(reason, sizeof reason, "standard output: %s; the index was built, its lines were not written",
                  words[0] != '\0' ? words : "the write failed");
  } else if (PurgeLinesLost > 0) {
    std::snprintf(reason, sizeof reason,
                  "standard output: %s; the index was built, %ld purge line%s not written, no purge was made "
                  "after the first",
                  words[0] != '\0' ? words : "the write failed", static_cast<long>(PurgeLinesLost),
                  PurgeLinesLost == 1 ? " was" : "s were");
  } else {
    std::snprintf(reason, sizeof reason,
                  "standard output: %s; the index was built, no purge was made once its lines could not be written",
                  words[0] != '\0' ? words : "the write failed");
  }
  NoteReason(reason);
  Terminate(kExitOutputLost);
}

// A board found through REZER whose data path is empty has its files
// looked for in the current directory, not beside CONFIG.SL2: the usual
// cause of a user file that "does not exist" when run from elsewhere.
void HintEmptyDataPath(const DosFile& f) {
  if (DataPath().Length != 0 || ConfigDirectory.Length == 0) return;
  DosSearchRec found;
  PString name;
  PAssign(name, f.Name);
  if (DosFindFirst(name, 0x21, found) == DosOk) return;
  NoteFileReason(f.Name, FileUse::Open, DosFileNotFound,
                 "CONFIG.SL2's data path is empty, so the board's files are looked for in the current directory, "
                 "not in REZER's: run aliasidx in the board's directory, or give CONFIG.SL2 a data path");
}

// USER.SL2 opened and checked exactly as the walk will use it (its header
// read under its lock, its layout accepted), then closed again, before
// ALIAS.SL2 is cut: a board whose user file is missing, unreadable, locked
// or refused keeps its old index. False, with "Could not open user file"
// printed, when it does not open; a refused layout ends the program.
bool UserFileUsable() {
  BindName(UserFile, "USER.SL2");
  if (!OpenRecordFile(UserFile)) {
    ConsoleLine("Could not open user file");
    HintEmptyDataPath(UserFile.File);
    return false;
  }
  CheckLayout(UserFile);
  CloseRecordFile(UserFile);
  return true;
}

// The data directory is held open from here to the end of the program:
// every file of the run is reached through it, so a directory or link
// swapped on the data path afterwards changes nothing the run does. A run
// as root on a board that another user owns or may write becomes that
// user here, before anything is opened for writing, or refuses. False,
// with its line printed, when the run cannot go on: a data path whose
// directory cannot be reached reads as a user file that does not open, as
// without the hold.
bool HoldDataDirectory() {
  BindName(UserFile, "USER.SL2");
  DosFile alias;
  PString aliasName = DataPath();
  PAppend(aliasName, "ALIAS.SL2");
  AssignFile(alias, aliasName);
  const char* names[] = {UserFile.File.Name, alias.Name};
  DosCode code = DosHoldDataDirectory(names, 2);
  if (code == DosOk) return true;
  Refusal refusal = DosLastRefusal();
  if (refusal == Refusal::NoSingleOwner || refusal == Refusal::IdentityNotTaken) {
    NoteFileReason(UserFile.File.Name, FileUse::Create, code);
    ConsoleLine("Could not create ALIAS.SL2");
    return false;
  }
  NoteFileReason(UserFile.File.Name, FileUse::Open, code);
  ConsoleLine("Could not open user file");
  HintEmptyDataPath(UserFile.File);
  return false;
}

// Two copies on one board would each cut ALIAS.SL2 under the other and,
// with -P, purge aliases that their users rightly hold; on a single-node
// board no lock of the board's protocol keeps them apart. The run guard
// does (see the platform). False when another copy holds it. A USER.SL2
// that cannot be opened for it (missing, or not writable by this user) is
// left to the check that follows, which names the user file.
bool TakeRunGuard() {
  BindName(UserFile, "USER.SL2");
  if (DosHoldRunGuard(UserFile.File.Name) != DosLockViolation) return true;
  NoteFileText(UserFile.File.Name,
               "another copy of aliasidx is running on this board (it holds the file's run guard); let it end, "
               "then run again");
  return false;
}


// The text cut or padded with spaces to exactly width characters.
PString PadField(const PString& text, uint8_t width) {
  PString field;
  PAssign(field, text.Chars, text.Length > width ? width : text.Length);
  std::memset(field.Chars + field.Length, ' ', width - field.Length);
  field.Length = width;
  return field;
}

// One read of n records into BatchBuffer, then each record in place. The
// read waits out another program's lock on a record as every transfer
// does; one that still fails or comes short is reported (READ line, exit
// code 2) before any record of the batch is handled.
void ProcessBatch(int32_t n) {
  ReadBlock(UserFile.File, BatchBuffer, BatchOffset, static_cast<uint16_t>(n * kUserRecordSize));
  for (int32_t i = 0; i < n; ++i) {
    uint8_t* record = BatchBuffer + i * kUserRecordSize;
    if (record[kUserStatus] != kStatusInUse) {
      --UsersProcessed;
      continue;
    }
    if (record[kUserAlias] == 0) continue;
    AliasRecord alias;
    BuildAliasRecord(record, alias);
    PString name = FieldText(alias.Bytes, kUserName);
    PString aliasText = FieldText(alias.Bytes, kUserAlias);
    RecordNumber number = 0;
    AddAlias(alias, number);
    ConsoleWrite("Name: ");
    ConsoleWrite(PadField(name, kFieldWidth));
    ConsoleWrite("Alias: ");
    ConsoleWrite(PadField(aliasText, kFieldWidth));
    if (number != 0) {
      ConsoleEndLine();
      ++AliasesFound;
      continue;
    }
    ConsoleWrite("* NOT ADDED *");
    ConsoleEndLine();
    ++DuplicateCount;
    if (Purge) PurgeAlias(record, BatchOffset + i * kUserRecordSize);
  }
  BatchOffset += n * kUserRecordSize;
  RemainingRecords -= n;
}

// The name ALIAS.SL2 must still lead to the index this run built: anyone
// who may write the board directory can rename another file over it, and
// the board's nodes would then read that one. The run's own writes went to
// its own file all along, so nothing else was changed; it says so and
// ends with exit code 2.
void RequireIndexStillNamed() {
  if (DosNameLeadsTo(AliasFile.File)) return;
  NoteFileText(AliasFile.File.Name,
               "another file was renamed over this name during the run; the index built was left without a name and "
               "nothing else was changed: find out what renamed it, then run again");
  PString line;
  PAssign(line, "Index replaced: ");
  PAppend(line, FileNameText(AliasFile.File));
  PAppend(line, " was renamed over during the run; run again");
  ReportFileStop(AliasFile.File, line);
}

}  // namespace

bool RunAliasCollection(bool purge) {
  Purge = purge;
  AliasesFound = 0;
  DuplicateCount = 0;
  UserFileWritten = false;
  PurgeLinesLost = 0;
  if (!HoldDataDirectory()) return false;
  if (!TakeRunGuard()) {
    ConsoleLine("Could not create ALIAS.SL2");
    return false;
  }
  if (!UserFileUsable()) return false;
  AliasFile = ClosedRecordFile;
  BindName(AliasFile, "ALIAS.SL2");
  PresetAliasFile(AliasFile);
  // The old index is kept aside until the run has built its own.
  if (!CreateKeepingOldIndex(AliasFile, kAliasInitialFree)) {
    ConsoleLine("Could not create ALIAS.SL2");
    return false;
  }
  // ALIAS.SL2 stays open from its create on: the run fills the very file
  // the create checked, whatever is renamed over its name meanwhile.
  if (!OpenUserFiles()) {
    // USER.SL2 went away after the check: the old index comes back.
    PutBackOldIndex(AliasFile, MakeEmptyAliasFile);
    CloseRecordFile(AliasFile);
    ConsoleLine("Could not open user file");
    HintEmptyDataPath(UserFile.File);
    return false;
  }
  // USER.SL2 was checked before the create; another program may have
  // changed it since. ALIAS.SL2 is this run's own new file; whatever
  // layout another node may have given it meanwhile, it is emptied and
  // built anew below.
  CheckLayout(UserFile);
  if (!LockFile(UserFile)) {
    PutBackOldIndex(AliasFile, MakeEmptyAliasFile);
    CloseUserFiles();
    return false;
  }
  if (!LockFile(AliasFile)) {
    UnlockFile(UserFile);
    // Nothing of the run's is in the new file yet: an old index comes
    // back; a file made anew stays as the nodes left it.
    if (OldIndexKept()) {
      PutBackOldIndex(AliasFile, MakeEmptyAliasFile);
    } else {
      ForgetOldIndex();
    }
    return false;
  }
  // Any other file is emptied again under both locks: no node can change
  // USER.SL2 meanwhile, so the walk enters every alias it holds, those
  // entered in the gap included, and the index is whole.
  if (!AliasFileStillNew()) MakeEmptyAliasFile(AliasFile);
  // From here to the close each tree record is read once and later walks
  // come from memory: trusted under the header locks of a multinode board,
  // checked against the files at every walk on a single-node board, whose
  // node takes no locks (the run guard keeps only other copies away).
  ServeWalksFromMemory();
  BatchBuffer = static_cast<uint8_t*>(GetMem(kBatchBufferSize));
  // The layout was checked before the locks were held; a file cut in
  // between by another program counts as empty rather than negative.
  UsersProcessed = RecordCount(UserFile);
  if (UsersProcessed < 0) UsersProcessed = 0;
  RemainingRecords = UsersProcessed;
  BatchOffset = UserFile.DataOffset;
  while (RemainingRecords > kBatchRecords) ProcessBatch(kBatchRecords);
  ProcessBatch(RemainingRecords);
  StopServingWalksFromMemory();
  // The work is on disk before the run says it is done: a close writes
  // nothing to disk on the host, so ALIAS.SL2 (with the directory entry of
  // a new one) and a purged USER.SL2 are committed here; a failed commit
  // or close is the WRITE report, never the summary.
  CommitFile(AliasFile);
  if (UserFileWritten) CommitFile(UserFile);
  RequireIndexStillNamed();
  CloseUserFilesAfterRun(UserFileWritten);
  PrintSummary();
  ConsoleFlush();
  if (ConsoleOutputLost()) EndWithOutputLost();
  return true;
}
