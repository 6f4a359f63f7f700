// USER.SL2 and ALIAS.SL2 and their 256-byte records:
//   0 Status (0 = holds a user)  1 LessLink  5 GreaterLink  9..16 unused
//   17 Name (length byte + 25)   43 Alias (length byte + 25, 0 = none)
//   69..255 unused here, written back unchanged by a purge
#pragma once
#include <cstdint>
#include "recfile/recfile.h"
#include "tree/tree.h"

constexpr uint16_t kUserRecordSize = 256;
constexpr uint32_t kUserStatus = 0;
constexpr uint32_t kUserName = 17;
constexpr uint32_t kUserAlias = 43;
constexpr uint8_t kFieldCapacity = 25;
constexpr uint32_t kFieldSize = 26;

struct UserRecord {
  uint8_t Bytes[kUserRecordSize] = {};
};
using AliasRecord = UserRecord;

// ALIAS.SL2 as every run creates it: 256-byte records behind a header
// area of 256 bytes (records from byte 268), one free record to begin.
constexpr uint16_t kAliasHeaderArea = 256;
constexpr int32_t kAliasInitialFree = 1;
constexpr int32_t kAliasDataOffset = kHeaderSize + kAliasHeaderArea;

extern RecordFile UserFile;
extern RecordFile AliasFile;

// Binds the file's name: the configuration's data path, directly
// followed by fileName ("USER.SL2", "ALIAS.SL2"). No host call.
void BindName(RecordFile& f, const char* fileName);

// Start-up, fourth of the subsystems: both variables closed, the exit-time
// procedure registered (on any road out it closes both files, so
// releasing a run's locks, and first puts the old index back when the
// run's write of its own had begun).
void InitUserFiles();
// Presets AliasFile's creation parameters (RecordSize, header area) for
// CreateRecordFile or ClearRecordFile.
void PresetAliasFile(RecordFile& f);
// Opens USER.SL2 and, only then, ALIAS.SL2 unless the run kept it open
// from its create (OpenRecordFile: each header read under its lock). True
// when USER.SL2 opened; whether ALIAS.SL2 is open is left in
// AliasFile.IsOpen. Nothing printed but a LOCK line.
bool OpenUserFiles();
// Closes both files, releasing their locks however deep. Nothing for a file
// that is not open.
void CloseUserFiles();
// The run's own end: both files closed as CloseUserFiles does, and a close
// that fails, of ALIAS.SL2 or (userWritten: a purge wrote to it) of
// USER.SL2, is the failure of what the run wrote there: the WRITE line
// and exit code 2. USER.SL2 is closed first: its failure still puts the
// old index back; once it is closed the old index is forgotten.
void CloseUserFilesAfterRun(bool userWritten);
// Searches USER.SL2's name tree for the name (cut to 25 characters): number
// is the user's record, 0 when no user has that name; user gets the record
// when found. No lock of its own (the run holds USER.SL2's).
void FindUserByName(const PString& name, UserRecord& user, RecordNumber& number);
// The board's order of two stored fields (Name at 17, Alias at 43):
// unsigned bytes over the shorter length, then the shorter first, case
// counted; a length byte above 25 reads as 25. Key record first.
CompareResult CompareName(const uint8_t* key, const uint8_t* node);
CompareResult CompareAlias(const uint8_t* key, const uint8_t* node);
// The two duplicate tests in order: the alias equal to any user's name
// (ALIAS.SL2 not touched), then equal to an alias already entered; else
// the record is entered into ALIAS.SL2's alias tree. number: where it was
// entered, 0 when it was not. The caller holds both files' locks.
void AddAlias(AliasRecord& record, RecordNumber& number);

// The field as text, its length byte clamped to 25.
PString FieldText(const uint8_t* record, uint32_t field);
// Builds the AliasRecord of a user's record: zeros, Name and Alias cut to 25.
void BuildAliasRecord(const uint8_t* user, AliasRecord& alias);
