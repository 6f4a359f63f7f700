// The alias collection run: a new ALIAS.SL2, then every record of USER.SL2
// in batches of up to 255 under the locks of both files, one line per
// alias, the purge of rejected aliases with -P, and the summary.
#include "app/alias_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/driver.h"
#include "app/new_index.h"
#include "app/old_index.h"
#include "app/user_files.h"
#include "app/user_scan.h"
#include "bbsconfig/config.h"
#include "platform/console.h"
#include "platform/progress.h"
#include "platform/reasons.h"
#include "platform/runtime.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceAliasRun;

namespace {

constexpr int32_t kBatchRecords = 255;
constexpr uint32_t kBatchBufferSize = kBatchRecords * kUserRecordSize;  // 65,280 bytes

// The run's state, one instance for the whole run.
int32_t UsersProcessed = 0;    // the record count, less every record without a user
int32_t AliasesFound = 0;      // aliases entered
int32_t DuplicateCount = 0;    // aliases not entered
bool UserFileWritten = false;  // a purge wrote to USER.SL2
bool Purge = false;            // -P: rejected aliases are cleared in USER.SL2
bool Quiet = false;            // --quiet: an entered alias prints no line
bool DryRun = false;           // --dry-run: no file is changed
int32_t PurgeLinesLost = 0;    // purges made whose line standard output lost

constexpr uint8_t kFieldWidth = 26;

uint8_t* BatchBuffer = nullptr;

// A file as a single-node board's node could have changed it since it was
// last looked at: its size, its record and tree headers, the time its
// inode last changed (every write changes it).
struct Stamp {
  int32_t Size = -1;
  uint8_t Head[kHeaderSize + kTreeHeaderSize] = {};
  uint64_t Changed = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(RecordFile& f) {
  Stamp s;
  RUNTIME_CHECK(DosFileSize(f.File, s.Size));
  if (s.Size >= static_cast<int32_t>(sizeof s.Head)) ReadBlock(f.File, s.Head, 0, sizeof s.Head);
  DosChangeStamp(f.File, s.Changed);
  return s;
}

Stamp UserStamp, AliasStamp;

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
// that did not happen. The purge line goes out at once, a break that came
// meanwhile notwithstanding: after a kill, the log names every purge but
// the one in flight, and after a break every one.
//
// The purge lines are the only record of the purges: once standard output
// cannot be written, no purge is made (the rejected alias's own line is
// pushed out first to find out), and a purge whose line was lost is
// counted for the reason.
//
// A dry run takes the region lock and reads the record again as well, so
// its line tells what the run would purge at this moment; it writes
// nothing, and its line says so.
void PurgeAlias(const uint8_t* batchRecord, int32_t place) {
  ConsoleFlush();
  if (ConsoleOutputLost()) return;
  if (!LockRecordRegion(UserFile, place, kUserRecordSize)) return;
  uint8_t now[kUserRecordSize];
  ReadBlock(UserFile.File, now, place, kUserRecordSize);
  bool same = now[kUserStatus] == kStatusInUse && SameField(now, batchRecord, kUserName) &&
              SameField(now, batchRecord, kUserAlias) && now[kUserAlias] != 0;
  if (same && !DryRun) {
    now[kUserAlias] = 0;
    WriteBlock(UserFile.File, now, place, kUserRecordSize);
    UserFileWritten = true;
    // The run's own write is no node's change.
    if (!MultinodeMode) UserStamp = StampOf(UserFile);
  }
  UnlockRecordRegion(UserFile, place, kUserRecordSize);
  if (!same) return;
  if (DryRun) {
    ConsoleLine(" - would be purged from user file");
    return;
  }
  ConsoleLineEvenAfterBreak(" - purged from user file");
  ConsoleFlush();
  if (ConsoleOutputLost()) ++PurgeLinesLost;
}

// The index is built (or a dry run went through) but standard output was
// lost: the run says so on standard error, and how many purge lines went
// with it, and ends with its own exit code rather than 0.
[[noreturn]] void EndWithOutputLost() {
  char words[128];
  ConsoleFailureText(words);
  const char* cause = words[0] != '\0' ? words : "the write failed";
  char reason[320];
  if (DryRun) {
    std::snprintf(reason, sizeof reason, "standard output: %s; a dry run, no file was changed, its lines were not written",
                  cause);
  } else if (!Purge) {
    std::snprintf(reason, sizeof reason, "standard output: %s; the index was built, its lines were not written", cause);
  } else if (PurgeLinesLost > 0) {
    std::snprintf(reason, sizeof reason,
                  "standard output: %s; the index was built, %ld purge line%s not written, no purge was made "
                  "after the first",
                  cause, static_cast<long>(PurgeLinesLost), PurgeLinesLost == 1 ? " was" : "s were");
  } else {
    std::snprintf(reason, sizeof reason,
                  "standard output: %s; the index was built, no purge was made once its lines could not be written",
                  cause);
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

// ---- The walk -----------------------------------------------------------------

// USER.SL2 as the walk began: the users it walks, with their names and
// aliases as read then (a purge looks again at the record itself).
UserScan Scan;
// USER.SL2 as last read, for the name test: Scan itself, or, once a
// single-node board's node changed the file, the file read again.
UserScan Fresh;
const UserScan* Names = &Scan;


// On a multinode board the header locks held for the whole run keep every
// node that keeps the board's protocol out of both trees, and what was
// read stays true. A single-node board's node takes no locks: it may add a
// user (and enter its alias), or change a record in place, at any moment.
// There the run looks again at each batch of 255 records and before each
// rejection: USER.SL2 found changed is read again whole (the name test then
// answers over the file as it is now); ALIAS.SL2 found changed gives the
// aliases the node entered to the new index.
bool Watching() { return !MultinodeMode; }

// The records the run handles: as many as USER.SL2 held when the walk
// began (a user a single-node board's node adds behind them meanwhile is
// its node's to index, and its name is seen by the name test all the same).
int32_t RunRecords = 0;

// ---- Progress --------------------------------------------------------------

// The operator's line while the walk reads USER.SL2, then while it tests
// the aliases (platform/progress.h): a count and its share of the whole.
void ShowCountProgress(int32_t done, int32_t of, const char* what) {
  if (of <= 0 || !ProgressDue()) return;
  char text[96];
  std::snprintf(text, sizeof text, "aliasidx: %ld of %ld %s (%ld%%)", static_cast<long>(done), static_cast<long>(of),
                what, static_cast<long>(static_cast<int64_t>(done) * 100 / of));
  ShowProgress(text);
}

void ShowReadProgress(int32_t read, int32_t records) { ShowCountProgress(read, records, "users read"); }

// How often the walk asks whether a line is due.
constexpr int32_t kAliasesPerProgress = 256;

// Reads USER.SL2 whole into `scan` (strict: see ScanUserFile; progress:
// the walk's own read, whose progress is shown).
void ReadUserFile(UserScan& scan, bool strict, bool progress = false) {
  int32_t records = RecordCount(UserFile);
  // The layout was checked before the locks were held; a file cut in
  // between by another program counts as empty rather than negative.
  if (records < 0) records = 0;
  if (Watching()) UserStamp = StampOf(UserFile);
  FreeUserScan(scan);
  ScanUserFile(UserFile, records, BatchBuffer, scan, strict, progress ? ShowReadProgress : nullptr);
}

// USER.SL2 changed since it was last read (a single-node board's node at
// work) is read again for the name test, until a read sees it still.
void SeeUserFileChanges(bool unsure = false) {
  if (!Watching()) return;
  for (int attempt = 1; unsure || !(StampOf(UserFile) == UserStamp); ++attempt) {
    // A node's insert caught half way names a record the read had not
    // counted yet: read again; the last attempt holds the file to it.
    ReadUserFile(Fresh, attempt >= 3);
    Names = &Fresh;
    unsure = Fresh.TreeUnsure;
    if (attempt >= 3) break;
  }
}

// The file as the walk goes over it: its users, names and aliases as read
// now (as a batch of the walk reads them), and on a single-node board the
// name tree as the file holds it once it holds still.
void ReadWalkedFile() {
  ReadUserFile(Scan, !Watching(), true);
  SeeUserFileChanges(Scan.TreeUnsure);
  int32_t handled = RunRecords < Scan.Records ? RunRecords : Scan.Records;
  UsersProcessed = handled;
  for (int32_t n = 0; n < handled; ++n) UsersProcessed -= Scan.Status[n] != kStatusInUse;
}

void FoldInNodeEntry(const uint8_t* name, const uint8_t* alias) { EnterAlias(name, alias); }

// What a single-node board's node entered in ALIAS.SL2 since the run last
// looked at it goes into the new index, as its insert would have gone
// into the file. What any node entered before the run held the locks is
// not taken: its users are in USER.SL2 as the run reads it, and their
// aliases are tested there in record order.
void TakeNodeEntries() {
  // A dry run on a board without ALIAS.SL2 has none to look at.
  if (!Watching() || !AliasFile.IsOpen || StampOf(AliasFile) == AliasStamp) return;
  ForEachEntryMadeSince(AliasFile, FoldInNodeEntry);
  AliasStamp = StampOf(AliasFile);
}

// Record n's fields as a record of USER.SL2, for the purge's comparison.
void UserRecordOf(RecordNumber user, int32_t aliased, uint8_t (&record)[kUserRecordSize]) {
  for (uint8_t& b : record) b = 0;
  const uint8_t* name = Scan.Names + Scan.NameAt[user - 1];
  const uint8_t* alias = Scan.Aliases + Scan.AliasAt[aliased];
  for (uint32_t i = 0; i < FieldBytes(name); ++i) record[kUserName + i] = name[i];
  for (uint32_t i = 0; i < FieldBytes(alias); ++i) record[kUserAlias + i] = alias[i];
}

PString TextOf(const uint8_t* field) {
  PString text;
  PAssign(text, reinterpret_cast<const char*>(field + 1), FieldBytes(field) - 1);
  return text;
}

void PrintAliasLine(const uint8_t* name, const uint8_t* alias) {
  ConsoleWrite("Name: ");
  ConsoleWrite(PadField(TextOf(name), kFieldWidth));
  ConsoleWrite("Alias: ");
  ConsoleWrite(PadField(TextOf(alias), kFieldWidth));
}

// Every user with an alias, in record order: the name test and the alias
// test, the line, the counters and, with -P, the purge, as the run makes
// them one alias after another; the index they enter is built in memory.
void WalkAliases() {
  int32_t batchEnd = 0;
  for (int32_t j = 0; j < Scan.Aliased; ++j) {
    RecordNumber user = Scan.AliasUser[j];
    if (user > RunRecords) break;
    if (j % kAliasesPerProgress == 0) ShowCountProgress(j, Scan.Aliased, "aliases tested");
    // A single-node board's node is looked at as each batch begins, the
    // first included: its new users' names for the name test, then what
    // it entered in ALIAS.SL2 meanwhile, ahead of the batch's aliases.
    if (Watching() && user > batchEnd) {
      while (user > batchEnd) batchEnd += kBatchRecords;
      SeeUserFileChanges();
      TakeNodeEntries();
    }
    const uint8_t* name = Scan.Names + Scan.NameAt[user - 1];
    const uint8_t* alias = Scan.Aliases + Scan.AliasAt[j];
    bool isName = NameTreeHolds(*Names, alias);
    // A rejection by the name test is never made on names a single-node
    // board's node has changed since: looked at again, and tested again.
    if (isName && Watching()) {
      SeeUserFileChanges();
      isName = NameTreeHolds(*Names, alias);
    }
    bool entered = !isName && EnterAlias(name, alias);
    if (entered) {
      // Quiet, the line is left out, and a break is acted on where its
      // write would have acted on it.
      if (Quiet) {
        CheckBreak();
      } else {
        PrintAliasLine(name, alias);
        ConsoleEndLine();
      }
      ++AliasesFound;
      continue;
    }
    PrintAliasLine(name, alias);
    ConsoleWrite("* NOT ADDED *");
    ConsoleEndLine();
    ++DuplicateCount;
    if (Purge) {
      uint8_t record[kUserRecordSize];
      UserRecordOf(user, j, record);
      PurgeAlias(record, UserFile.DataOffset + (user - 1) * kUserRecordSize);
    }
  }
}

// The index's name no longer leads to the file the run holds: the run's
// line, its reason, and the end with exit code 2.
[[noreturn]] void ReportIndexRenamedOver(const char* reason) {
  NoteFileText(AliasFile.File.Name, reason);
  PString line;
  PAssign(line, "Index replaced: ");
  PAppend(line, FileNameText(AliasFile.File));
  PAppend(line, " was renamed over during the run; run again");
  ReportFileStop(AliasFile.File, line);
}

// The name ALIAS.SL2 must still lead to the index this run built: anyone
// who may write the board directory can rename another file over it, and
// the board's nodes would then read that one. The run's own writes went to
// its own file all along, so nothing else was changed; it says so and
// ends with exit code 2.
void RequireIndexStillNamed() {
  if (DosNameLeadsTo(AliasFile.File)) return;
  ReportIndexRenamedOver(
      "another file was renamed over this name during the run; the index built was left without a name and "
      "nothing else was changed: find out what renamed it, then run again");
}

// The file the run is about to write over is no longer the board's alone:
// another name leads to it, or its name leads elsewhere. Nothing was cut
// (or what the cut took went back): the old index stands, and the run
// ends with exit code 2.
[[noreturn]] void ReportIndexTakenOver() {
  ReportIndexRenamedOver(
      "during the run the file was given another name, or another file was renamed over its name; it was "
      "left as it was: find out what did it, then run again");
}

// The run's one write: its index over the old one, both files committed
// and closed, the name checked to lead to it still.
void WriteIndexAndClose() {
  // From the first byte of its own index on, a road out puts the old one
  // back.
  BeginReplacingOldIndex();
  if (WriteNewIndex(AliasFile) != DosOk) ReportIndexTakenOver();
  EndNewIndex();
  // The work is on disk before the run says it is done: ALIAS.SL2 was
  // committed with its write (with the directory entry of a new one), a
  // purged USER.SL2 is committed here; a failed commit or close is the
  // WRITE report, never the summary.
  if (UserFileWritten) CommitFile(UserFile);
  RequireIndexStillNamed();
  CloseUserFilesAfterRun(UserFileWritten);
}

}  // namespace

bool RunAliasCollection(const RunRequest& request) {
  // A run again in the same process (the fuzz harness) starts afresh: the
  // memory the run before held went back with its end.
  Scan = UserScan();
  Fresh = UserScan();
  Names = &Scan;
  Purge = request.Purge;
  Quiet = request.Quiet;
  DryRun = request.DryRun;
  AliasesFound = 0;
  DuplicateCount = 0;
  UserFileWritten = false;
  PurgeLinesLost = 0;
  BeginProgress();
  if (!HoldDataDirectory()) return false;
  if (!TakeRunGuard()) {
    ConsoleLine("Could not create ALIAS.SL2");
    return false;
  }
  if (!UserFileUsable()) return false;
  AliasFile = ClosedRecordFile;
  BindName(AliasFile, "ALIAS.SL2");
  PresetAliasFile(AliasFile);
  // The old index stays in place, and a copy of it aside, until the run
  // writes its own: the board's nodes go on finding their aliases. A dry
  // run only looks at it, and makes none where there is none.
  if (DryRun ? !OpenIndexReadOnly(AliasFile) : !OpenIndexToReplace(AliasFile, kAliasInitialFree)) {
    ConsoleLine("Could not create ALIAS.SL2");
    return false;
  }
  // ALIAS.SL2 stays open from its create on: the run writes the very file
  // the create checked, whatever is renamed over its name meanwhile.
  if (!OpenUserFiles()) {
    CloseRecordFile(AliasFile);
    ForgetOldIndex();
    ConsoleLine("Could not open user file");
    HintEmptyDataPath(UserFile.File);
    return false;
  }
  // USER.SL2 was checked before the create; another program may have
  // changed it since.
  CheckLayout(UserFile);
  if (!LockFile(UserFile)) {
    CloseUserFiles();
    ForgetOldIndex();
    return false;
  }
  // Nothing of the run's is in ALIAS.SL2: it stays as it is.
  if (AliasFile.IsOpen && !LockFile(AliasFile)) {
    UnlockFile(UserFile);
    ForgetOldIndex();
    return false;
  }
  BatchBuffer = static_cast<uint8_t*>(GetMem(kBatchBufferSize));
  if (Watching() && AliasFile.IsOpen) AliasStamp = StampOf(AliasFile);
  RunRecords = RecordCount(UserFile);
  if (RunRecords < 0) RunRecords = 0;
  ReadWalkedFile();
  BeginNewIndex(Scan.Aliased);
  WalkAliases();
  TakeNodeEntries();
  FreeUserScan(Scan);
  FreeUserScan(Fresh);
  Names = &Scan;
  if (DryRun) {
    EndNewIndex();
    CloseUserFiles();
    ForgetOldIndex();
  } else {
    WriteIndexAndClose();
  }
  ClearProgress();
  PrintSummary();
  ConsoleFlush();
  if (ConsoleOutputLost()) EndWithOutputLost();
  return true;
}
