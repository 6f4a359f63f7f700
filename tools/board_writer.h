// The board writer: builds the board's CONFIG.SL2 and USER.SL2 files from
// plain descriptions, for the demo board, the tests and the benchmarks, and
// reads record files back for the tests. It knows the layouts on its own
// and shares no code with the program's record-file and tree layers, so
// the files it writes are an independent reference for them (the layouts:
// tools/layout.h).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/layout.h"

// ---- CONFIG.SL2 ----

struct ConfigFields {
  int16_t NodeTotal = 1;
  int16_t ConfigVersion = 300;
  std::string DataPath;        // stored as is; more than 45 chars are cut to 45
  int RawDataPathLength = -1;  // 0..255 stores this length byte instead of the text's
  uint8_t TimerMethod = 1;
  size_t Size = ConfigFileSize;  // bytes written; fields beyond it are cut off
};

// Writes CONFIG.SL2 at path (created or truncated). False when the file
// could not be written.
bool WriteConfig(const std::string& path, const ConfigFields& fields);
// The bytes WriteConfig writes.
std::vector<uint8_t> ConfigImage(const ConfigFields& fields);

// ---- USER.SL2 ----

struct BoardUser {
  std::string Name, Alias;  // more than 25 chars are cut to 25
  uint8_t Status = 0;       // 0 live; 0xFF deleted and on the free list; other: deleted
  int RawNameLength = -1;   // 0..255 stores this length byte instead of the text's
  int RawAliasLength = -1;
  // Bytes 9..16, 69..255 and the field bytes behind the text carry
  // FillerByte(record, offset).
};

// A user of that name and alias, live unless a Status is given.
inline BoardUser UserOf(const std::string& name, const std::string& alias, uint8_t status = 0) {
  BoardUser u;
  u.Name = name;
  u.Alias = alias;
  u.Status = status;
  return u;
}

struct UserFileOptions {
  uint16_t Mark = 10;
  uint16_t RecordSize = UserRecordSize;  // records are cut to / padded with filler to this
  int32_t DataOffset = UserDataOffset;   // at least 0; the tree header is written at 12 regardless
  std::array<uint8_t, 4> Spare{};        // the TreeHeader's Spare bytes
  int64_t NodeCountOverride = -1;        // 0..0xFFFFFFFF stores this NodeCount instead
  int32_t ExtraFreeRecords = 0;          // free records appended behind the users
};

struct UserFileReport {
  bool Written = false;
  int32_t Records = 0;  // users + extra free records
  int32_t Live = 0;     // records with Status 0
  int32_t InTree = 0;   // live users entered into the name tree (the NodeCount written)
  int32_t Free = 0;     // records on the free list
  int32_t Root = 0;
  int32_t Depth = 0;    // levels of the name tree (0 when empty)
  std::vector<int32_t> DuplicateNames;  // live records left out of the tree: name already there
};

// Writes a record file of users at path (created or truncated): users[i] is
// record i + 1; live users enter the name tree in record order by the
// board's name order; Status 0xFF records and the extra free records form
// the free list in ascending order. The whole file goes out in one write.
UserFileReport WriteUserFile(const std::string& path, const std::vector<BoardUser>& users,
                             const UserFileOptions& options = {});
// The bytes WriteUserFile writes, built into image (Written: they were).
UserFileReport BuildUserFile(const std::vector<BoardUser>& users, const UserFileOptions& options,
                             std::vector<uint8_t>& image);

// The filler of unused record bytes: the same for a record number and
// offset in every file, so tests can see that a rewrite kept them.
uint8_t FillerByte(int32_t record, uint32_t offset);

// The board's name order: unsigned bytes over the shorter length, then the
// shorter first. <0, 0, >0 like memcmp.
int CompareText(const std::string& a, const std::string& b);

// ---- Reading record files back ----

struct RecordFileImage {
  bool Readable = false;  // false: no file, or shorter than the 12-byte header
  uint64_t FileSize = 0;
  uint16_t Mark = 0;
  uint16_t RecordSize = 0;
  int32_t DataOffset = 0;
  int32_t FreeHead = 0;
  int32_t Root = 0;       // TreeHeader fields; 0 when the file ends before them
  std::array<uint8_t, 4> Spare{};
  uint32_t NodeCount = 0;
  std::vector<std::vector<uint8_t>> Records;  // Records[0] is record 1
  uint64_t TrailingBytes = 0;                 // a partial record at the end
};

// Reads a whole record file. Records are only filled when RecordSize is
// above 0 and DataOffset lies within the file.
RecordFileImage ReadRecordFileImage(const std::string& path);

// Fields of one record buffer; text is clamped to 25 chars and to the buffer.
std::string RecordText(const std::vector<uint8_t>& record, uint32_t fieldAt);
inline std::string RecordName(const std::vector<uint8_t>& r) { return RecordText(r, NameAt); }
inline std::string RecordAlias(const std::vector<uint8_t>& r) { return RecordText(r, AliasAt); }
int32_t RecordLong(const std::vector<uint8_t>& record, uint32_t at);  // 0 beyond the buffer
inline int32_t RecordLessLink(const std::vector<uint8_t>& r) { return RecordLong(r, LessLinkAt); }
inline int32_t RecordGreaterLink(const std::vector<uint8_t>& r) { return RecordLong(r, GreaterLinkAt); }
inline int32_t RecordNextFree(const std::vector<uint8_t>& r) { return RecordLong(r, NextFreeAt); }

// ---- Boards ----

// A dozen made-up users with a proper name tree, 13 records:
//   1 Hilde Marsh / Ace          8 Ivo Kellerman / Aces
//   2 Cyrus Vane / Marta Quill   9 Jonna Pike / (no alias)
//   3 Marta Quill / Quill       10 Fenna Roth / Nightowl
//   4 Bram Oster / Bram Oster   11 Lena Ostrow / Ghost, deleted (0xFF, free list)
//   5 Elio Brandt / Nightowl    12 Kasimir Lutz / hilde marsh
//   6 Ivo Keller / ACE          13 Gus Harlow / TheQuickBrownFoxJumpsOver (25)
//   7 Dora Finch / Nightowl
// A run over it enters 7 aliases (Ace, Quill, Nightowl of record 5, ACE,
// Aces, hilde marsh, TheQuickBrownFoxJumpsOver) and rejects 4 (Marta Quill
// and Bram Oster equal names; Nightowl of records 7 and 10 is held);
// 12 live users, 11 with an alias; the deleted Ghost is not looked at.
std::vector<BoardUser> SampleBoard();

struct GenerateOptions {
  bool Ascending = false;         // names and aliases in ascending order
  int DuplicateAliasPercent = 10; // alias copied from an earlier user
  int NameAliasPercent = 5;       // alias equal to some user's name
  int NoAliasPercent = 0;         // users without an alias
};

// count live users with unique names (at most 25 chars) and aliases, the
// same for the same seed. Random order: names and aliases shuffled. Ascending:
// names ascend by record, and the aliases that can be entered ascend too, so
// both trees become a chain through GreaterLink.
std::vector<BoardUser> GenerateBoard(int32_t count, uint64_t seed, const GenerateOptions& options = {});
