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

extern RecordFile UserFile;
extern RecordFile AliasFile;

// Binds the file's name: the configuration's data path, then fileName.
void BindName(RecordFile& f, const char* fileName);

void InitUserFiles();
bool OpenUserFiles();
// From when both files' locks are held to their close, the walks of both
// trees are served from memory (BeginTreeCache). CloseUserFiles stops it.
void ServeWalksFromMemory();
void StopServingWalksFromMemory();
void CloseUserFiles();
void CloseUserFilesAtExit();
void ReadUser(RecordNumber number, UserRecord& user);
void FindUserByName(const PString& name, UserRecord& user, RecordNumber& number);
CompareResult CompareName(const uint8_t* key, const uint8_t* node);
CompareResult CompareAlias(const uint8_t* key, const uint8_t* node);
void AddAlias(AliasRecord& record, RecordNumber& number);

// The field as text, its length byte clamped to 25.
PString FieldText(const uint8_t* record, uint32_t field);
// Builds the AliasRecord of a user's record: zeros, Name and Alias cut to 25.
void BuildAliasRecord(const uint8_t* user, AliasRecord& alias);
