// The DOS file services done by Windows.
//
// Windows' region locks are what DOS file sharing was: LockFileEx locks
// belong to the open file (a handle and its duplicates), are refused to
// every other open with ERROR_LOCK_VIOLATION (33), are kept until that
// open unlocks or its last handle closes, and are mandatory: a ReadFile or
// WriteFile over bytes that another open holds locked fails with 33 by
// itself. So no lock probe is needed before a transfer, and a lock held
// through the same handle or a duplicate never refuses it. Locks are taken
// exclusive and never waited for (LOCKFILE_FAIL_IMMEDIATELY): the program
// waits and retries on its own, giving time slices back.
//
// Every file is opened with FILE_SHARE_READ | FILE_SHARE_WRITE (DOS's deny
// none, the program's 0x42), so the nodes of a board open the same files
// at once and meet only in their region locks.
//
// A DOS file variable keeps its own position; every transfer is one
// ReadFile/WriteFile at that position given in an OVERLAPPED block on a
// synchronous handle, so the handle's own file pointer is never relied on
// and a duplicate of the handle cannot disturb it.
//
// Handles: Windows kernel handles are 32-bit values (the system keeps them
// so for 32-bit interoperation), so a DOS handle holds one as it is.
#include "platform/hostfs.h"

#include <windows.h>

#include <cstring>

#include "platform/hostfs_native.h"
#include "platform/win32/errors.h"
#include "platform/win32/paths.h"

namespace hostfs {
namespace {

constexpr DosCode kInvalidAccessCode = 12;
constexpr DWORD kHeaderLength = 12;

uint64_t transferCalls = 0;

HANDLE Native(int32_t handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }
int32_t DosHandle(HANDLE h) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(h)); }

DosCode LastError(WinCall call) { return DosErrorFromWin32(GetLastError(), call); }

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o;
  std::memset(&o, 0, sizeof o);
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// One exclusive lock or unlock of [offset, offset + length), never waiting;
// 0 or the system error.
DWORD RegionLock(HANDLE h, bool lock, uint64_t offset, DWORD length) {
  OVERLAPPED o = At(offset);
  BOOL ok = lock ? LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &o)
                 : UnlockFileEx(h, 0, length, 0, &o);
  return ok ? 0 : GetLastError();
}

// The run guard keeps two copies of the program off one board, single-node
// boards included, where the board's protocol takes no locks at all: two
// runs at once each cut ALIAS.SL2 under the other and purged aliases that
// their users rightly held. It is a lock on one byte of USER.SL2 at offset
// 2^32. DOS lock and transfer offsets are 32-bit, so no node of the board
// and no transfer of this program can ever reach that byte: the guard
// meets nothing but another copy's guard (a copy on the POSIX host takes
// the same byte). It is held through a handle of its own until the process
// ends, when Windows releases it.
constexpr uint64_t kRunGuardOffset = uint64_t(1) << 32;
constexpr DWORD kRunGuardLength = 1;

HANDLE guardHandle = INVALID_HANDLE_VALUE;
DWORD guardVolume = 0;
DWORD guardIndexHigh = 0;
DWORD guardIndexLow = 0;
bool guardLocked = false;

// The file the guard was taken on (USER.SL2): a create must never cut it,
// whatever name leads there.
bool IsGuardedFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return guardHandle != INVALID_HANDLE_VALUE && info.dwVolumeSerialNumber == guardVolume &&
         info.nFileIndexHigh == guardIndexHigh && info.nFileIndexLow == guardIndexLow;
}

// The file the last create checked and cut (see Rewrite): any program
// that may write the board directory can put another file under its name
// between two opens, and an open by name would then read and cut that.
bool pinSet = false;
DWORD pinVolume = 0;
DWORD pinIndexHigh = 0;
DWORD pinIndexLow = 0;

bool IsPinnedFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return info.dwVolumeSerialNumber == pinVolume && info.nFileIndexHigh == pinIndexHigh &&
         info.nFileIndexLow == pinIndexLow;
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Opens the named file with the given access and creation rule, shared
// for reading and writing; INVALID_HANDLE_VALUE and the system error in
// `error` on failure.
HANDLE OpenShared(const char* dosName, DWORD access, DWORD disposition, DWORD flags, DWORD& error) {
  HostPath path;
  DosCode code = ResolveDosPath(dosName, path);
  wchar_t wide[kWidePathMax];
  if (code != DosOk || !WidePath(path.Text, wide, kWidePathMax)) {
    error = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return h;
}

bool IsDiskFile(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The last component of a path, after its last separator.
const wchar_t* LastName(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/' || *p == L':') name = p + 1;
  }
  return name;
}

// The file the handle reached carries another name than the one opened: a
// link led elsewhere. Windows shows its links as reparse points, which the
// create refuses before this; Wine shows a POSIX symbolic link as the plain
// file it leads to, and only the name the system resolved tells. Only the
// last name is compared (ignoring case): the directories may be a mapped
// or substituted drive, or a share, which resolve to other names.
bool ReachedUnderAnotherName(HANDLE h, const char* dosName) {
  HostPath path;
  wchar_t asked[kWidePathMax];
  wchar_t reached[kWidePathMax];
  if (ResolveDosPath(dosName, path) != DosOk || !WidePath(path.Text, asked, kWidePathMax)) return false;
  DWORD n = GetFinalPathNameByHandleW(h, reached, kWidePathMax, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= kWidePathMax) return false;  // not known: nothing to compare
  return CompareStringOrdinal(LastName(asked), -1, LastName(reached), -1, TRUE) != CSTR_EQUAL;
}

// Opens the entry for a create without following a reparse point: an
// existing one as it is, else a new one (CREATE_NEW, so an entry that
// appears in between is opened as existing on the next turn). An entry
// that is there and yet neither opens nor can be made is a link to
// nothing, and a create never makes its target: refused (5).
HANDLE OpenForCreate(const char* dosName, DWORD& error, bool& existed) {
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  for (int turn = 0; turn < 3; ++turn) {
    existed = true;
    HANDLE h = OpenShared(dosName, kAccess, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, error);
    if (h != INVALID_HANDLE_VALUE || error != ERROR_FILE_NOT_FOUND) return h;
    existed = false;
    h = OpenShared(dosName, kAccess, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, error);
    if (h != INVALID_HANDLE_VALUE || (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) return h;
  }
  error = ERROR_ACCESS_DENIED;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

namespace native {

DosCode Move(int32_t handle, uint8_t* data, uint64_t offset, uint64_t length, bool write, uint64_t& moved) {
  HANDLE h = Native(handle);
  moved = 0;
  while (moved < length) {
    ++transferCalls;
    OVERLAPPED o = At(offset + moved);
    DWORD want = static_cast<DWORD>(length - moved);
    DWORD done = 0;
    BOOL ok = write ? WriteFile(h, data + moved, want, &done, &o) : ReadFile(h, data + moved, want, &done, &o);
    if (ok && done > 0) {
      moved += done;
      continue;
    }
    if (ok) return DosOk;  // end of file
    DWORD error = GetLastError();
    if (!write && error == ERROR_HANDLE_EOF) return DosOk;
    // Cancelled by the break handler in passing: the call is repeated, as
    // the POSIX host repeats one that a signal interrupted.
    if (error == ERROR_OPERATION_ABORTED) continue;
    DosCode code = DosErrorFromWin32(error, write ? WinCallWrite : WinCallRead);
    if (write && code == DosWriteShort) return DosOk;
    return code;
  }
  return DosOk;
}

DosCode Size(int32_t handle, int64_t& bytes) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Native(handle), &size)) return LastError(WinCallOther);
  bytes = size.QuadPart;
  return DosOk;
}

DosCode Cut(int32_t handle, uint64_t at) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(at);
  HANDLE h = Native(handle);
  if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return LastError(WinCallWrite);
  return DosOk;
}

DosCode Lock(int32_t handle, bool lock, uint32_t offset, uint32_t length) {
  DWORD error = RegionLock(Native(handle), lock, offset, length);
  return error == 0 ? DosOk : DosErrorFromWin32(error, WinCallLock);
}

DosCode Flush(int32_t handle) {
  if (!FlushFileBuffers(Native(handle))) return LastError(WinCallWrite);
  return DosOk;
}

// The duplicate is the same open file, so it shares the locks, and closing
// it never drops one: Windows releases a lock only when the last handle of
// the open closes.
DosCode Duplicate(int32_t handle, int32_t& copy) {
  HANDLE self = GetCurrentProcess();
  HANDLE out = nullptr;
  if (!::DuplicateHandle(self, Native(handle), self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return LastError(WinCallOther);
  copy = DosHandle(out);
  return DosOk;
}

DosCode Close(int32_t handle) { return ::CloseHandle(Native(handle)) ? DosOk : LastError(WinCallWrite); }

}  // namespace native

// Open existing (3Dh) in FileMode: access bits 0-2 (0 read, 1 write, 2 read
// and write); sharing bits 4-6 accepted and not enforced (every open is
// deny none); handles are never inherited, so bit 7 is what always holds.
DosCode Reset(DosFile& f, uint16_t recSize) {
  CloseIfOpen(f);
  DWORD access = 0;
  switch (FileMode & 0x07) {
    case 0: access = GENERIC_READ; break;
    case 1: access = GENERIC_WRITE; break;
    case 2: access = GENERIC_READ | GENERIC_WRITE; break;
    default: return kInvalidAccessCode;
  }
  // A directory does not open without backup semantics (5); a file with
  // the read-only attribute does not open for writing (5), whoever asks,
  // as on DOS. Windows refuses that open itself; the attribute is looked
  // at once more through the handle, for a system that lets a privileged
  // user through (Wine run as root does).
  // The name of the file the last create checked opens only that file,
  // and never through a link (see Rewrite).
  bool pinned = pinSet && IsPinnedName(f.Name);
  DWORD error = 0;
  HANDLE h = OpenShared(f.Name, access, OPEN_EXISTING, pinned ? FILE_FLAG_OPEN_REPARSE_POINT : 0, error);
  if (h == INVALID_HANDLE_VALUE) return DosErrorFromWin32(error, WinCallPath);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || !IsDiskFile(h, info) ||
      ((access & GENERIC_WRITE) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) ||
      (pinned && ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !IsPinnedFile(info) ||
                  ReachedUnderAnotherName(h, f.Name)))) {
    ::CloseHandle(h);
    return DosAccessDenied;
  }
  MarkOpen(f, DosHandle(h), recSize);
  return DosOk;
}

// Create or truncate (3Ch).
//
// A create cuts the file to nothing, so it must never reach a file that is
// also known under another name: a symbolic link or junction named
// ALIAS.SL2 (pointing at USER.SL2 or anywhere else the run can write), or
// a file with a second hard link, would have the board's user file or a
// stranger's file wiped. The entry is opened without following a reparse
// point and looked at through the new handle, never beforehand, so nothing
// can be swapped in between the check and the cut: a reparse point,
// anything but a file on a disk, a file with more than one link, a file
// with the read-only attribute, or the file the run guard holds (USER.SL2
// itself: same volume, same file index) answers 5 and nothing is changed.
//
// Another node may hold the old file's header locked while it works in it;
// cutting the file under it would destroy its records. So the file is
// opened without truncating, the header is locked through the new handle,
// and only a granted lock (or a file system without locks) lets the file
// be cut with SetEndOfFile.
DosCode Rewrite(DosFile& f, uint16_t recSize, DosFile* kept, KeptOld* outcome) {
  CloseIfOpen(f);
  DWORD error = 0;
  bool existed = false;
  HANDLE h = OpenForCreate(f.Name, error, existed);
  if (h == INVALID_HANDLE_VALUE) return DosErrorFromWin32(error, WinCallPath);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || !IsDiskFile(h, info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY)) != 0 ||
      info.nNumberOfLinks > 1 || IsGuardedFile(info) || ReachedUnderAnotherName(h, f.Name)) {
    ::CloseHandle(h);
    return DosAccessDenied;
  }
  DWORD lockError = RegionLock(h, true, 0, kHeaderLength);
  if (lockError == ERROR_LOCK_VIOLATION) {
    ::CloseHandle(h);
    return DosAccessDenied;
  }
  if (kept != nullptr) {
    if (existed) {
      KeepBeforeCut(DosHandle(h), *kept, *outcome);
    } else {
      *outcome = KeptOld::NewFile;
    }
  }
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  DWORD cutError = 0;
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) cutError = GetLastError();
  if (lockError == 0) RegionLock(h, false, 0, kHeaderLength);
  if (cutError != 0) {
    ::CloseHandle(h);
    return DosErrorFromWin32(cutError, WinCallWrite);
  }
  // A new file takes its access rules from the directory, as USER.SL2
  // beside it did: nothing to copy here. From here on the name opens this
  // file or nothing (Reset).
  PinName(f.Name);
  pinSet = true;
  pinVolume = info.dwVolumeSerialNumber;
  pinIndexHigh = info.nFileIndexHigh;
  pinIndexLow = info.nFileIndexLow;
  MarkOpen(f, DosHandle(h), recSize);
  return DosOk;
}

bool SameFile(const DosFile& a, const DosFile& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!a.Open || !b.Open || !GetFileInformationByHandle(Native(a.Handle), &ia) ||
      !GetFileInformationByHandle(Native(b.Handle), &ib))
    return false;
  return SameIdentity(ia, ib);
}

// The name is opened for its identity alone (no access, every sharing
// mode), not following a reparse point: a link under the name is another
// file, whatever it leads to.
bool NameLeadsTo(const DosFile& f) {
  if (!f.Open) return false;
  BY_HANDLE_FILE_INFORMATION open;
  if (!GetFileInformationByHandle(Native(f.Handle), &open)) return false;
  HostPath path;
  wchar_t wide[kWidePathMax];
  if (ResolveDosPath(f.Name, path) != DosOk || !WidePath(path.Text, wide, kWidePathMax)) return false;
  HANDLE h = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION named;
  bool same = GetFileInformationByHandle(h, &named) && IsDiskFile(h, named) &&
              (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && SameIdentity(named, open) &&
              !ReachedUnderAnotherName(h, f.Name);
  ::CloseHandle(h);
  return same;
}

// A file of the system's temporary directory, shared with no other open
// and deleted by the system when its handle closes, however the program
// ends.
DosCode OpenScratch(DosFile& f) {
  CloseIfOpen(f);
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, directory);
  if (n == 0 || n > MAX_PATH) return DosPathNotFound;
  if (GetTempFileNameW(directory, L"aix", 0, name) == 0) return LastError(WinCallPath);
  HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DosCode code = LastError(WinCallPath);
    DeleteFileW(name);
    return code;
  }
  MarkOpen(f, DosHandle(h), 1);
  return DosOk;
}

// Find first (4Eh) of one name. Only a file on a disk is ever found, so a
// directory or device of the same name never passes for the file searched
// for; a hidden or system file only when the mask asks for it, as DOS
// lists them; a read-only or archive file for any mask. A link is looked
// at where it leads, as the open that follows will be. The size is
// min(size, FFFFFFFFh), so a file of 4 GiB or more never passes for a
// small one.
DosCode FindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found) {
  char name[256];
  size_t n = 0;
  while (n < path.Length && path.Chars[n] != '\0') {
    name[n] = path.Chars[n];
    ++n;
  }
  name[n] = '\0';
  // Wildcards are not this search's business: the program looks for one name.
  if (std::strpbrk(name, "*?") != nullptr) return DosNoMoreFiles;
  DWORD error = 0;
  HANDLE h = OpenShared(name, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, error);
  if (h == INVALID_HANDLE_VALUE) {
    DosCode code = DosErrorFromWin32(error, WinCallPath);
    return code == DosFileNotFound || code == DosPathNotFound || code == DosInvalidDrive ? DosNoMoreFiles : code;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool file = GetFileInformationByHandle(h, &info) && IsDiskFile(h, info);
  ::CloseHandle(h);
  if (!file) return DosNoMoreFiles;
  DWORD attrs = info.dwFileAttributes;
  if ((attrs & FILE_ATTRIBUTE_HIDDEN) != 0 && (attrMask & kAttrHidden) == 0) return DosNoMoreFiles;
  if ((attrs & FILE_ATTRIBUTE_SYSTEM) != 0 && (attrMask & kAttrSystem) == 0) return DosNoMoreFiles;
  found.Attr = static_cast<uint8_t>(attrs & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  found.Size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  return DosOk;
}

// The environment as a DOS program sees it: in the OEM code page.
void GetEnv(const char* name, PString& value) {
  value.Length = 0;
  wchar_t wideName[64];
  if (!WidePath(name, wideName, 64)) return;
  wchar_t text[1024];
  DWORD n = GetEnvironmentVariableW(wideName, text, 1024);
  if (n == 0 || n >= 1024) return;
  char bytes[1024 * 2];
  int length = WideCharToMultiByte(CP_OEMCP, 0, text, static_cast<int>(n), bytes, sizeof bytes, nullptr, nullptr);
  if (length > 0) PAssign(value, bytes, static_cast<size_t>(length));
}

DosCode HoldRunGuard(const char* dosName) {
  // A second run in the same process gives the first one's guard up first:
  // two opens of one process conflict too.
  if (guardHandle != INVALID_HANDLE_VALUE) ::CloseHandle(guardHandle);
  guardHandle = INVALID_HANDLE_VALUE;
  guardLocked = false;
  // Nor does the first run's create pin a name for the second.
  PinName("");
  pinSet = false;
  DWORD error = 0;
  HANDLE h = OpenShared(dosName, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0, error);
  if (h == INVALID_HANDLE_VALUE) return DosErrorFromWin32(error, WinCallPath);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || !IsDiskFile(h, info)) {
    ::CloseHandle(h);
    return DosAccessDenied;
  }
  // Only a held guard answers 33: an open that fails (5 for a file this
  // user may not write) is not another copy running.
  DWORD lockError = RegionLock(h, true, kRunGuardOffset, kRunGuardLength);
  if (lockError == ERROR_LOCK_VIOLATION) {
    ::CloseHandle(h);
    return DosLockViolation;
  }
  // Granted, or a file system without locks: then there is no guard, but
  // the handle still names USER.SL2 for the create's refusal.
  guardHandle = h;
  guardVolume = info.dwVolumeSerialNumber;
  guardIndexHigh = info.nFileIndexHigh;
  guardIndexLow = info.nFileIndexLow;
  guardLocked = lockError == 0;
  return DosOk;
}

bool RunGuardHeld() { return guardLocked; }

uint64_t TransferCalls() { return transferCalls; }

// A directory entry needs no sync of its own on Windows.
uint64_t DirectorySyncs() { return 0; }

}  // namespace hostfs
