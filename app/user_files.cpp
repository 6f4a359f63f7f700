// USER.SL2 and ALIAS.SL2: their variables, opening and closing (also at
// program end), the user lookup by name and the two duplicate tests.
#include "app/user_files.h"

#include "app/old_index.h"
#include "bbsconfig/config.h"
#include "platform/runtime.h"

RecordFile UserFile;
RecordFile AliasFile;

void BindName(RecordFile& f, const char* fileName) {
  PString name = DataPath();
  PAppend(name, fileName);
  AssignFile(f.File, name);
}

namespace {

// Unsigned bytes over the shorter length, then the shorter first; no case
// folding. A stored length byte above 25 is read as 25, so a comparison
// never leaves the 26-byte field.
CompareResult CompareField(const uint8_t* key, const uint8_t* node, uint32_t field) {
  uint8_t keyLength = FieldLength(key + field, kFieldCapacity);
  uint8_t nodeLength = FieldLength(node + field, kFieldCapacity);
  uint8_t common = keyLength < nodeLength ? keyLength : nodeLength;
  for (uint8_t i = 1; i <= common; ++i) {
    uint8_t a = key[field + i], b = node[field + i];
    if (a != b) return a < b ? Less : Greater;
  }
  if (keyLength == nodeLength) return Equal;
  return keyLength < nodeLength ? Less : Greater;
}

// Copies a length-prefixed field cut to 25 characters; the bytes behind
// the copied characters are left as they are (zero in a new record).
void CopyField(const uint8_t* from, uint8_t* to, uint32_t field) {
  uint8_t length = FieldLength(from + field, kFieldCapacity);
  to[field] = length;
  for (uint8_t i = 1; i <= length; ++i) to[field + i] = from[field + i];
}

}  // namespace

namespace {

// The exit-time procedure: on any road out of a run that did not finish
// (a fatal report on either file, a break or signal, a run-time stop),
// puts back the index that was there before the run (PutBackOldIndex,
// under ALIAS.SL2's lock), then closes both files and so releases the
// locks.
void CloseUserFilesAtExit();

}  // namespace

void InitUserFiles() {
  UserFile = ClosedRecordFile;
  AliasFile = ClosedRecordFile;
  RegisterExitProc(CloseUserFilesAtExit);
}

void PresetAliasFile(RecordFile& f) {
  f.RecordSize = kUserRecordSize;
  f.DataOffset = kAliasHeaderArea;
}


// An ALIAS.SL2 still open from its create stays the file the create
// checked: opened again by name, it could be whatever was renamed there
// meanwhile.
bool OpenUserFiles() {
  BindName(UserFile, "USER.SL2");
  if (!OpenRecordFile(UserFile)) return false;
  if (AliasFile.IsOpen) return true;
  BindName(AliasFile, "ALIAS.SL2");
  OpenRecordFile(AliasFile);
  return true;
}

void CloseUserFiles() {
  CloseRecordFile(UserFile);
  if (AliasFile.IsOpen) CloseRecordFile(AliasFile);
}

void CloseUserFilesAfterRun(bool userWritten) {
  if (userWritten) {
    CloseWrittenFile(UserFile);
  } else {
    CloseRecordFile(UserFile);
  }
  // The index is built and on disk: nothing is put back from here on (a
  // failed close of ALIAS.SL2 leaves no handle to put it back through).
  ForgetOldIndex();
  if (AliasFile.IsOpen) CloseWrittenFile(AliasFile);
}

namespace {

void CloseUserFilesAtExit() {
  if (AliasFile.IsOpen && OldIndexPending()) PutBackOldIndex(AliasFile);
  if (UserFile.IsOpen || AliasFile.IsOpen) CloseUserFiles();
  ForgetOldIndex();
}

// Record number of USER.SL2 whole; READ report and exit 2 on failure.
void ReadUser(RecordNumber number, UserRecord& user) { ReadRecord(UserFile, number, user.Bytes); }

// The key record of a name: its first 25 characters at Name, nothing else.
void BuildNameKey(const PString& name, UserRecord& key) {
  uint8_t length = name.Length > kFieldCapacity ? kFieldCapacity : name.Length;
  key.Bytes[kUserName] = length;
  for (uint8_t i = 0; i < length; ++i) key.Bytes[kUserName + 1 + i] = static_cast<uint8_t>(name.Chars[i]);
}

}  // namespace

void FindUserByName(const PString& name, UserRecord& user, RecordNumber& number) {
  UserRecord key;
  BuildNameKey(name, key);
  RecordNumber last = 0, parent = 0;
  CompareResult outcome = Less;
  TreeSearch(UserFile, key.Bytes, CompareName, last, parent, outcome);
  if (outcome == Equal) {
    number = last;
    ReadUser(number, user);
  } else {
    number = 0;
  }
}

CompareResult CompareName(const uint8_t* key, const uint8_t* node) { return CompareField(key, node, kUserName); }

CompareResult CompareAlias(const uint8_t* key, const uint8_t* node) {
  return CompareField(key, node, kUserAlias);
}

void AddAlias(AliasRecord& record, RecordNumber& number) {
  // The name test asks only whether a user holds the name: the found
  // user's record is not wanted, so it is not read.
  UserRecord key;
  BuildNameKey(FieldText(record.Bytes, kUserAlias), key);
  RecordNumber user = 0;
  CompareResult outcome = Less;
  TreeLocate(UserFile, key.Bytes, CompareName, user, outcome);
  number = 0;
  if (outcome == Equal) return;
  TreeInsert(AliasFile, record.Bytes, CompareAlias, 0, number);
}

PString FieldText(const uint8_t* record, uint32_t field) {
  PString text;
  PAssign(text, reinterpret_cast<const char*>(record + field + 1), FieldLength(record + field, kFieldCapacity));
  return text;
}

void BuildAliasRecord(const uint8_t* user, AliasRecord& alias) {
  alias = AliasRecord();
  CopyField(user, alias.Bytes, kUserName);
  CopyField(user, alias.Bytes, kUserAlias);
}
