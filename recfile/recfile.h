// Record files: a DOS file of fixed-size records shared by every node of
// the board. Layout:
//
//   0             12 bytes   RecordFileHeader (also the lock region)
//   12            DataOffset - 12 bytes of header area, the file user's
//   DataOffset    RecordSize bytes per record, records 1, 2, 3, ...
//
// Every record starts with a 6-byte RecordPrefix: Status (0 in use, 0xFF
// free), Reserved, NextFree (32-bit signed, meaningful only when free).
#pragma once
#include <cstdint>
#include "platform/dos.h"
#include "platform/text.h"

using RecordNumber = int32_t;

// RecordFileHeader, at file offset 0.
constexpr uint32_t kHeaderMark = 0;        // 16-bit, 10 at creation
constexpr uint32_t kHeaderRecordSize = 2;  // 16-bit unsigned
constexpr uint32_t kHeaderDataOffset = 4;  // 32-bit signed
constexpr uint32_t kHeaderFreeHead = 8;    // 32-bit signed
constexpr uint16_t kHeaderSize = 12;
constexpr uint16_t kNewFileMark = 10;

struct RecordFileHeader {
  uint16_t Mark = 0;
  uint16_t RecordSize = 0;
  int32_t DataOffset = 0;
  RecordNumber FreeHead = 0;
};

// RecordPrefix, the first bytes of every record.
constexpr uint32_t kPrefixStatus = 0;
constexpr uint32_t kPrefixReserved = 1;
constexpr uint32_t kPrefixNextFree = 2;
constexpr uint16_t kPrefixSize = 6;
constexpr uint8_t kStatusInUse = 0;
constexpr uint8_t kStatusFree = 0xFF;

struct RecordPrefix {
  uint8_t Status = 0;
  uint8_t Reserved = 0;
  RecordNumber NextFree = 0;
};

void EncodeHeader(const RecordFileHeader& h, uint8_t bytes[kHeaderSize]);
RecordFileHeader DecodeHeader(const uint8_t bytes[kHeaderSize]);

// The in-memory variable of one record file, fields in their fixed order.
struct RecordFile {
  DosFile File;
  bool IsOpen = false;
  int16_t LockDepth = 0;
  uint16_t RecordSize = 0;
  int32_t DataOffset = 0;
  RecordFileHeader Header;
};

// The value of a variable whose file is not open.
extern const RecordFile ClosedRecordFile;

// The name the variable is bound to.
PString FileNameText(const DosFile& v);

// ---- Shared access ----------------------------------------------------

struct DosVersionValue {
  uint8_t Major = 0;
  uint8_t Minor = 0;
};
extern DosVersionValue DosVersion;
// Locking is active only while this is true (more than one node).
extern bool MultinodeMode;

enum IoOperation : uint8_t { IoLock = 0, IoUnlock = 1, IoRead = 2, IoWrite = 3 };

constexpr uint32_t kLockOffset = 0;
constexpr uint32_t kLockLength = 12;
constexpr int kLockAttempts = 46;
constexpr int16_t kRetryWaitTicks = 9;
constexpr int kTransferRetries = 120;
// The largest single transfer: DOS carries a 16-bit byte count, so longer
// runs of bytes go in pieces.
constexpr uint16_t kMaxTransfer = 65535;
constexpr uint8_t kFatalExitCode = 2;

// Start-up, second: reads the DOS version, clears MultinodeMode.
void InitRecordFiles();
void ReadDosVersion();
bool DosVersionAtLeast330();

// DOS region lock (sub-function 0) or unlock (1) with 46 attempts, a wait
// of 9 ticks after each refusal. No DOS call unless MultinodeMode.
uint16_t RegionLock(uint8_t subFunction, int32_t handle, uint32_t offset, uint32_t length);
// Nested lock of bytes 0..11. False (LOCK line printed) when refused.
bool LockFile(RecordFile& f);
void UnlockFile(RecordFile& f);
// Retried transfers of count bytes at a byte offset; they return only on
// success, otherwise the READ/WRITE line and exit code 2.
void ReadBlock(DosFile& v, void* destination, int32_t offset, uint16_t count);
void WriteBlock(DosFile& v, const void* source, int32_t offset, uint16_t count);
// Brings the size seen through v up to what a fresh open sees.
void ResyncSize(DosFile& v);
void CommitFile(RecordFile& f);
// "LOCK|UNLOCK|READ|WRITE Error N on file NAME"; ends with 2 for READ/WRITE.
void ReportIoError(const DosFile& v, IoOperation operation, uint16_t code);
// Codes 1, 6, 36: empty line, message, exit code 2.
void CheckShareFatal(uint16_t code);
[[noreturn]] void RequireDos330();

// ---- Record file operations ------------------------------------------

bool OpenRecordFile(RecordFile& f);
bool CreateRecordFile(RecordFile& f, int32_t initialFree);
// Empties an open file in place under the lock its caller holds and builds
// it as CreateRecordFile does: RecordSize and DataOffset (the header area's
// size) preset the same way. Failures are run-time stops or the fatal
// WRITE report.
void ClearRecordFile(RecordFile& f, int32_t initialFree);
void CloseRecordFile(RecordFile& f);
int32_t RecordCount(RecordFile& f);
int32_t RecordOffset(const RecordFile& f, RecordNumber n);
void ReadRecord(RecordFile& f, RecordNumber n, void* buffer);
void WriteRecord(RecordFile& f, RecordNumber n, const void* buffer);
void ReadHeader(RecordFile& f, RecordFileHeader& destination);
void WriteHeader(RecordFile& f, RecordFileHeader h);
void ReadPrefix(RecordFile& f, RecordNumber n, RecordPrefix& destination);
// While the caller holds f's header lock, only this program changes f's
// header and free list: from BeginHeaderCache to EndHeaderCache ReadHeader
// gives the copy last read or written, and ReadPrefix of the free records
// ExtendFile appended meanwhile what it wrote, without reading the file.
// Writes go to the file as always; only the record-file operations may
// write f's records meanwhile. Ends by itself when it finds the lock
// given back; nothing is kept unless f is open with its lock held.
void BeginHeaderCache(RecordFile& f);
void EndHeaderCache(RecordFile& f);
void WritePrefix(RecordFile& f, RecordNumber n, RecordPrefix prefix);
RecordNumber AllocateRecord(RecordFile& f);
void ExtendFile(RecordFile& f, int32_t n);
