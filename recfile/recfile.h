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
// Its size, kHeaderSize (12), is named in platform/dos.h: the platform's
// create takes the same header lock before it cuts a file.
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

// The in-memory variable of one record file, fields in their fixed order.
struct RecordFile {
  DosFile File;
  bool IsOpen = false;
  int16_t LockDepth = 0;     // how often the lock is held; only 0 <-> 1 calls DOS
  uint16_t RecordSize = 0;   // preset before a create, else from the header
  int32_t DataOffset = 0;    // before a create: the header area's size
  RecordFileHeader Header;   // the header as last read or written
};

// The value of a variable whose file is not open. FileNameText(v), the name
// a DOS file variable is bound to, is the platform's (platform/dos.h).
extern const RecordFile ClosedRecordFile;

// ---- Shared access ----------------------------------------------------

struct DosVersionValue {
  uint8_t Major = 0;
  uint8_t Minor = 0;  // in hundredths: DOS 3.30 is 3, 30
};
extern DosVersionValue DosVersion;
// Locking is active only while this is true (more than one node).
extern bool MultinodeMode;

enum IoOperation : uint8_t { IoLock = 0, IoUnlock = 1, IoRead = 2, IoWrite = 3 };

constexpr int16_t kRetryWaitTicks = 9;  // the wait after every failed attempt
// The largest single transfer: DOS carries a 16-bit byte count, so longer
// runs of bytes go in pieces.
constexpr uint16_t kMaxTransfer = 65535;
constexpr uint8_t kFatalExitCode = 2;  // every fatal report of the record files

// Start-up, second of the subsystems: reads the DOS version, clears
// MultinodeMode.
void InitRecordFiles();

// The nested lock of the header bytes 0..11, the one mutual exclusion
// between nodes. Only the step from depth 0 to 1 calls DOS (none unless
// MultinodeMode): 46 attempts, each refusal followed by a 9-tick wait.
// False when it stayed refused: the LOCK line is printed, the depth stays
// 0. Lock error 1, 6 or 36 ends the program (exit 2, after an empty line
// and its message); so does a DOS older than 3.30.
bool LockFile(RecordFile& f);
// Gives back one level; the region is unlocked when the depth reaches 0
// (an UNLOCK line if that stays refused; the program goes on). Does
// nothing when the lock is not held.
void UnlockFile(RecordFile& f);

// count bytes at a byte offset through any open file variable of record
// size 1; no lock taken (callers that need one hold it). Error 5 or 33 is
// waited out: 121 attempts, a 9-tick wait after each failed one. A read
// that comes short on its first attempt repairs a stale size once
// (ResyncSize) and tries again. Return only on success; otherwise the
// READ or WRITE line and exit code 2.
void ReadBlock(DosFile& v, void* destination, int32_t offset, uint16_t count);
void WriteBlock(DosFile& v, const void* source, int32_t offset, uint16_t count);
// Brings the size seen through v up to what a fresh open sees, by
// rewriting the missing tail (read through a second handle) in place; the
// file's content does not change. Nothing when the second open fails or
// reaches another file than v's (its name taken over meanwhile), nor in a
// run that opens its files for reading only (FileMode's access 0). A
// failed size query or close is a run-time stop.
void ResyncSize(DosFile& v);
// Commits the file to disk (68h; before DOS 3.30, a duplicate handle
// closed), its directory entry included. A commit that fails gives the
// WRITE line with its code and exit code 2.
void CommitFile(RecordFile& f);
// One line "LOCK|UNLOCK|READ|WRITE Error N on file NAME", tested at once.
// Ends the program with exit code 2 for READ and WRITE; returns for LOCK
// and UNLOCK.
void ReportIoError(const DosFile& v, IoOperation operation, DosCode code);
// Every report that ends the program because of one file (READ, WRITE, a
// damaged tree, a refused layout) goes this way: the file's name is kept,
// then the line and exit code 2 (FatalReport). StoppedOn tells the
// exit-time procedures which file it was: true when the report ending the
// program named v's name.
[[noreturn]] void ReportFileStop(const DosFile& v, const PString& line);
bool StoppedOn(const DosFile& v);
// The region lock of one record's bytes, as a node that edits the record
// takes it: the header lock's waits (46 attempts, 9 ticks after each
// refusal) and its fatal sharing answers; nothing unless MultinodeMode.
// False, with the LOCK line printed, when it stayed refused. The unlock
// prints the UNLOCK line when it stays refused, and the program goes on.
bool LockRecordRegion(RecordFile& f, int32_t offset, uint16_t length);
void UnlockRecordRegion(RecordFile& f, int32_t offset, uint16_t length);

// ---- Record file operations ------------------------------------------

// Opens the existing file bound in f.File read/write in the process-wide
// FileMode and takes RecordSize and DataOffset from its header, read under
// the lock. False (nothing printed, but the LOCK line when the lock was
// refused; the file closed again) when the open fails, the header could
// not be read, or it cannot describe records (RecordSize below 6, the
// record prefix; DataOffset inside the 12-byte header).
bool OpenRecordFile(RecordFile& f);
// Creates the file bound in f.File, replacing an existing one, with the
// preset RecordSize and a zeroed header area of the preset DataOffset
// bytes (to which 12 is added), then initialFree free records (16 when
// negative, none for 0). Holds the header lock for the whole build. False,
// nothing printed, when the create is refused (the platform never cuts a
// link, a file of several names, the guarded user file, or a file whose
// header another node holds), RecordSize is below 6, the lock is refused
// (its LOCK line printed), or the file is no longer empty once locked.
bool CreateRecordFile(RecordFile& f, int32_t initialFree);
// The create of a file the program replaces whole later (DosOpenToReplace):
// the refusals of CreateRecordFile, every byte of an existing file kept in
// `kept` (an empty scratch file; null: nothing kept) and the file left as
// it is, open and pinned; a file made anew is built as CreateRecordFile
// builds it. outcome says which. RecordSize and DataOffset preset as for
// CreateRecordFile.
bool OpenRecordFileToReplace(RecordFile& f, int32_t initialFree, DosFile* kept, KeptOld& outcome);
// The same for a run that changes nothing (a dry run,
// DosOpenToReplaceReadOnly): the create's refusals looked for, nothing
// made or kept. True with an existing file open for reading and pinned
// (existed; RecordSize and DataOffset as preset), or with `f` closed where
// there is none (not existed); false, nothing printed and the reason
// noted, where the create would be refused.
bool OpenRecordFileToReplaceReadOnly(RecordFile& f, bool& existed);
// Empties an open file in place under the lock its caller holds and builds
// it as CreateRecordFile does, RecordSize and DataOffset preset the same
// way. Failures are run-time stops or the fatal WRITE report.
void ClearRecordFile(RecordFile& f, int32_t initialFree);
// Releases a held lock however deep, then closes; a close error is
// ignored. Nothing for a file that is not open.
void CloseRecordFile(RecordFile& f);
// The same for a file the caller wrote: a close that fails is the failure
// of those writes, the WRITE line with its code and exit code 2 (the file
// is closed all the same).
void CloseWrittenFile(RecordFile& f);
// Whole records behind DataOffset as seen through this handle (no
// resynchronisation; a partial record does not count). A failed size
// query is a run-time stop.
int32_t RecordCount(RecordFile& f);
// (n - 1) * RecordSize + DataOffset, in 32 bits as DOS computes it.
int32_t RecordOffset(const RecordFile& f, RecordNumber n);
// Record n whole (RecordSize bytes) through ReadBlock/WriteBlock, no lock.
void ReadRecord(RecordFile& f, RecordNumber n, void* buffer);
void WriteRecord(RecordFile& f, RecordNumber n, const void* buffer);
// The 12-byte header, under the (nested) lock. When the lock is refused
// (LOCK line printed) nothing is transferred and the destination keeps its
// content.
void ReadHeader(RecordFile& f, RecordFileHeader& destination);
void WriteHeader(RecordFile& f, RecordFileHeader h);
// The 6-byte prefix of record n, no lock.
void ReadPrefix(RecordFile& f, RecordNumber n, RecordPrefix& destination);
void WritePrefix(RecordFile& f, RecordNumber n, RecordPrefix prefix);
// Takes the first record off the free list and gives its number; the
// allocation that empties the list appends 16 free records at once. The
// caller holds the file's lock across the call and writes the record
// whole at once.
RecordNumber AllocateRecord(RecordFile& f);
// Appends n free records (n >= 1) in front of the free list, committed to
// disk before the header names them. The caller holds the file's lock.
void ExtendFile(RecordFile& f, int32_t n);
