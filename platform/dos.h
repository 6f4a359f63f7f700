// DOS file services as the layers above see them: DOS file variables,
// DOS error numbers, DOS-shaped calls. Implemented once over the host
// contract (platform/file_services.cpp through dos_calls.cpp, with the
// hosts in platform/posix and platform/windows) and, for tests of what the
// host never answers, by a scripted simulation (tests/support/sim), chosen
// at link time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

// The outcome of a DOS service: 0 (DosOk) for success, otherwise the DOS
// error number, 100 or 101 for a short read or write, 103 for a file that
// is not open, 150 + n for critical error n. Always compared by name.
using DosCode = uint16_t;

constexpr DosCode DosOk = 0;
constexpr DosCode DosInvalidFunction = 1;
constexpr DosCode DosFileNotFound = 2;
constexpr DosCode DosPathNotFound = 3;
constexpr DosCode DosTooManyOpenFiles = 4;
constexpr DosCode DosAccessDenied = 5;
constexpr DosCode DosInvalidHandle = 6;
constexpr DosCode DosNotEnoughMemory = 8;
constexpr DosCode DosInvalidDrive = 15;
constexpr DosCode DosNoMoreFiles = 18;
constexpr DosCode DosGeneralFailure = 31;
constexpr DosCode DosLockViolation = 33;
constexpr DosCode DosSharingBufferOverflow = 36;
constexpr DosCode DosReadShort = 100;        // a read gave fewer bytes than asked
constexpr DosCode DosWriteShort = 101;       // a write wrote fewer bytes than asked
constexpr DosCode DosFileNotOpen = 103;
constexpr DosCode DosWriteProtected = 150;   // 150 + critical error 0
constexpr DosCode DosDriveNotReady = 152;    // 150 + critical error 2
constexpr DosCode DosWriteFault = 160;       // 150 + critical error 10
constexpr DosCode DosReadFault = 161;        // 150 + critical error 11

constexpr size_t kDosNameMax = 79;

// A DOS file variable: handle, open or closed, transfer record size, its
// own position in records, and the DOS name as bound. Every operation on a
// variable that is not open answers 103 (DosFileNotOpen) without a host
// call.
struct DosFile {
  int32_t Handle = -1;
  bool Open = false;
  uint16_t RecSize = 1;
  uint32_t Position = 0;
  char Name[kDosNameMax + 1] = {};
};

// The process-wide access and sharing byte for opening existing files:
// 2 at start; the configuration's start-up sets 0x42; a dry run 0x40
// (read access, deny none).
extern uint8_t FileMode;

// Binds the DOS name (cut to 79 characters, ended at a zero byte); the
// variable is closed. No host call.
void AssignFile(DosFile& f, const PString& name);
void AssignFile(DosFile& f, const char* zeroTerminated);
// The name the variable is bound to, up to its terminating zero byte.
PString FileNameText(const DosFile& v);

// Open an existing file in FileMode (3Dh) / create or truncate (3Ch);
// both set the transfer record size and position 0.
DosCode DosReset(DosFile& f, uint16_t recSize);
DosCode DosRewrite(DosFile& f, uint16_t recSize);
// The header every record file of the board begins with (recfile/recfile.h
// lays it out) is the region every node locks before it changes the file.
// A create cuts a file only under that lock, taken through its own handle,
// so that it never cuts records from under a node at work: a header that
// another open holds answers 5, and nothing is cut.
constexpr uint16_t kHeaderSize = 12;
// What the create of a file to be replaced kept of it (DosOpenToReplace).
enum class KeptOld : uint8_t {
  NewFile,    // nothing was there: the create made the file
  Copied,     // every byte of the old file is in the scratch file
  NotCopied,  // the copy failed (a full disk, a record another program locked), or none was asked for
};
// The create of a file that the program replaces whole later, in two
// steps. DosOpenToReplace makes every check of DosRewrite through the new
// handle, under the header lock it takes for them, and then, instead of
// cutting an existing file, copies every byte of it into `kept` (a
// scratch file open beside it, DosOpenScratch, and empty; null: nothing
// kept) and leaves it as it is: the board keeps its old file until the
// new one is written. A file that was not there is made empty. The name
// is pinned to the file as by DosRewrite. `outcome` tells what was kept.
DosCode DosOpenToReplace(DosFile& f, uint16_t recSize, DosFile* kept, KeptOld& outcome);
// The cut of a file DosOpenToReplace opened, when its new bytes are about
// to be written (the caller holds its header lock): the file must still
// have no other name and the name must still lead to it, right before the
// cut and again right after it; otherwise 5 (DosLastRefusal OtherNames)
// and, after the cut, the kept bytes are written back into it first.
DosCode DosCutToReplace(DosFile& f);
// For a run that changes nothing (a dry run): the checks of
// DosOpenToReplace made through a handle opened for reading only. What
// the name leads to (a link, anything but a plain file) and the file
// itself (another name, the run guard's file, another open's header lock)
// answer 5 as the create would (DosLastRefusal), and no file is cut,
// copied, made or changed; the open file is pinned to the name. 2 (or 3)
// when there is no file: none is made. What would refuse only this
// user's write (a DOS read-only file, a directory it may not write) is not
// looked for: the dry run needs read access alone.
DosCode DosOpenToReplaceReadOnly(DosFile& f, uint16_t recSize);
DosCode DosClose(DosFile& f);

// Position (42h) in records: no host call; the next transfer starts there.
DosCode DosSeek(DosFile& f, uint32_t record);
// Transfers of count records at the position, which then advances by what
// was moved. 0; DosReadShort / DosWriteShort when fewer came; else the error.
DosCode DosBlockRead(DosFile& f, void* buffer, uint16_t count);
DosCode DosBlockWrite(DosFile& f, const void* buffer, uint16_t count);
// Size in whole records as seen through the handle.
DosCode DosFileSize(DosFile& f, int32_t& records);
// Cuts the file at the position (a write of no bytes, 40h with CX = 0).
DosCode DosTruncate(DosFile& f);

// Handle services.
DosCode DosLockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length);  // 5Ch: 0 lock, 1 unlock
DosCode DosCommit(int32_t handle);                          // 68h
DosCode DosDuplicateHandle(int32_t handle, int32_t& copy);  // 45h
DosCode DosCloseHandle(int32_t handle);                     // 3Eh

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
DosCode DosFindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found);

// The run guard, the host's stand-in for "one run per board" (no DOS
// service): takes a lock on the named file (USER.SL2) that every copy of
// the program takes and no node ever meets, held until the program ends.
// 0: held, or the file system has no locks (then RunGuardHeld is false);
// DosLockViolation: another copy of the program holds it; otherwise the
// open's error (a file this user may not write, say), which is left to the
// run's own open of the file to report. Once taken, no create cuts that
// file, under any name. The file is opened with FileMode's access, as the
// run's own opens: a dry run's guard needs read access only.
DosCode DosHoldRunGuard(const char* dosName);
bool DosRunGuardHeld();
// The guard's byte, at offset 2^32: no DOS lock or transfer offset (32
// bits) reaches it, so the guard meets no node and no transfer, only the
// guard of another copy, whichever host that copy was built for.
constexpr uint64_t kRunGuardOffset = uint64_t(1) << 32;
constexpr uint64_t kRunGuardLength = 1;

// Identity, the host's stand-in for what DOS never allowed: the name of a
// file taken over by another file, or by a link, while a program works in
// it (no DOS service). A create (DosRewrite) pins the file it checked and
// cut to the DOS name it was bound to; until the next create, an open
// (DosReset) of that name (ASCII case ignored) succeeds only when it
// reaches that very file without following a link in the last name, and
// answers 5 (access denied) for any other, before a byte of it is read or
// changed. A file the create made anew takes the owner, group and
// permission bits of the file the run guard holds (USER.SL2), where the
// process may set them; a file that was there keeps its own.
//
// True when both variables are open on one and the same file.
bool DosSameFile(const DosFile& a, const DosFile& b);
// True when the name f is bound to still leads, without following a link
// in its last name, to the file open in f; false for a variable not open.
bool DosNameLeadsTo(const DosFile& f);
// Why the last open (DosReset) or create of this process answered 5 by a
// rule of the file services rather than by the host (no DOS service: the
// operator's reason line says which). None after any other answer.
enum class Refusal : uint8_t {
  None,
  NotAFile,          // a directory or a device
  Link,              // the create met a link in the last name
  OtherNames,        // the create met a file with another hard link
  ReadOnly,          // DOS read-only, opened or created for writing
  GuardedFile,       // the create met the file the run guard holds
  HeaderLocked,      // the create met another open's header lock
  NotThePinnedFile,  // the name no longer leads to the file the create made
  NoSingleOwner,     // a run as root on a board of several owners, or one others may write
  IdentityNotTaken,  // a run as root could not take the board's owner's identity
};
Refusal DosLastRefusal();
// The board's data directory, held for the run (no DOS service): the
// directory of dosNames[0] is resolved once and opened, and every later
// open, create, check and commit of a name in it goes through that open
// directory, whatever is renamed on the way meanwhile (where the host can
// hold a directory; see platform/host.h). A run as root on a board whose
// directories or files (the names given) another user owns or may write
// then takes that user's identity for the rest of the program, or, where
// no one user can be named or the identity cannot be taken, answers 5
// (DosLastRefusal: NoSingleOwner, IdentityNotTaken; DosRightsAccount says
// more) before anything is opened for writing. Any other open for writing
// or create made as root applies the same rule to its own file first.
// 0, or the DOS error of the directory's resolution.
DosCode DosHoldDataDirectory(const char* const* dosNames, int count);
// When the open file last changed, as the host counts it (no DOS
// service): any write, by this program or another, changes it; two equal
// readings saw no write in between where the host's clock is fine enough.
DosCode DosChangeStamp(const DosFile& f, uint64_t& stamp);
// What the refusal of a run as root found: what belongs to whom.
const char* DosRightsAccount();
// True where DOS drive letters are mapped onto directories (DOSDRIVE_X on
// POSIX), false where they are the system's own (Windows).
bool DosDriveLettersMapped();
// A scratch file of the run's own: open for reading and writing, under no
// name another program could open, gone when it is closed or the program
// ends (in TMPDIR, else the system's temporary directory). The name f is
// bound to is kept for its report lines. 0, or the error of the create.
DosCode DosOpenScratch(DosFile& f);

// The process environment; empty when the variable is not set.
void DosGetEnv(const char* name, PString& value);
