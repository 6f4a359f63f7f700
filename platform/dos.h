// DOS file services as the layers above see them: DOS file variables,
// DOS error numbers, DOS-shaped calls. Implemented for the POSIX host
// (platform/host) and, for tests of what the host never answers, by a
// scripted simulation (platform/sim), chosen at link time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

// DOS error numbers used by name.
enum DosError : uint16_t {
  DosOk = 0,
  DosInvalidFunction = 1,
  DosFileNotFound = 2,
  DosPathNotFound = 3,
  DosTooManyOpenFiles = 4,
  DosAccessDenied = 5,
  DosInvalidHandle = 6,
  DosNotEnoughMemory = 8,
  DosInvalidDrive = 15,
  DosNoMoreFiles = 18,
  DosGeneralFailure = 31,
  DosLockViolation = 33,
  DosSharingBufferOverflow = 36,
  DosReadShort = 100,   // a read gave fewer bytes than asked
  DosWriteShort = 101,  // a write wrote fewer bytes than asked
  DosFileNotOpen = 103,
  DosWriteProtected = 150,  // 150 + critical error 0
  DosDriveNotReady = 152,   // 150 + critical error 2
  DosWriteFault = 160,      // 150 + critical error 10
  DosReadFault = 161,       // 150 + critical error 11
};

constexpr size_t kDosNameMax = 79;

// A DOS file variable: handle, open or closed, transfer record size, its
// own position in records, and the DOS name as bound. Every operation on a
// variable that is not open answers 103 without a host call.
struct DosFile {
  int32_t Handle = -1;
  bool Open = false;
  uint16_t RecSize = 1;
  uint32_t Position = 0;
  char Name[kDosNameMax + 1] = {};
};

// The process-wide access and sharing byte for opening existing files:
// 2 at start; the configuration's start-up sets 0x42.
extern uint8_t FileMode;

// Binds the DOS name (cut to 79 characters); the variable is closed.
void AssignFile(DosFile& f, const PString& name);
void AssignFile(DosFile& f, const char* zeroTerminated);

// Open an existing file in FileMode (3Dh) / create or truncate (3Ch);
// both set the transfer record size and position 0.
uint16_t DosReset(DosFile& f, uint16_t recSize);
uint16_t DosRewrite(DosFile& f, uint16_t recSize);
uint16_t DosClose(DosFile& f);

// Position (42h) in records: no host call; the next transfer starts there.
uint16_t DosSeek(DosFile& f, uint32_t record);
// Transfers of count records at the position, which then advances by what
// was moved. 0; DosReadShort / DosWriteShort when fewer came; else the error.
uint16_t DosBlockRead(DosFile& f, void* buffer, uint16_t count);
uint16_t DosBlockWrite(DosFile& f, const void* buffer, uint16_t count);
// Size in whole records as seen through the handle.
uint16_t DosFileSize(DosFile& f, int32_t& records);
// Cuts the file at the position (a write of no bytes, 40h with CX = 0).
uint16_t DosTruncate(DosFile& f);

// Handle services.
uint16_t DosLockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length);  // 5Ch: 0 lock, 1 unlock
uint16_t DosCommit(int32_t handle);                          // 68h
uint16_t DosDuplicateHandle(int32_t handle, int32_t& copy);  // 45h
uint16_t DosCloseHandle(int32_t handle);                     // 3Eh

// Find first (4Eh) with an attribute mask.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
struct DosSearchRec {
  uint8_t Attr = 0;
  uint32_t Size = 0;  // bytes, at most FFFFFFFFh
};
uint16_t DosFindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found);

// The run guard, the host's stand-in for "one run per board" (no DOS
// service): takes a lock on the named file (USER.SL2) that every copy of
// the program takes and no node ever meets, held until the program ends.
// 0: held, or the file system has no locks (then RunGuardHeld is false);
// DosLockViolation: another copy of the program holds it; otherwise the
// open's error (a file this user may not write, say), which is left to the
// run's own open of the file to report. Once taken, no create cuts that
// file, under any name.
uint16_t DosHoldRunGuard(const char* dosName);
bool DosRunGuardHeld();

// The process environment; empty when the variable is not set.
void DosGetEnv(const char* name, PString& value);
