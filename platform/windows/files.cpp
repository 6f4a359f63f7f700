// The Windows host's files: the bare operations of platform/host.h on
// Windows handles. The DOS rules over them are platform/file_services.cpp.
//
// Windows' region locks are what DOS file sharing was: LockFileEx locks
// belong to the open file (a handle and its duplicates), are refused to
// every other open with ERROR_LOCK_VIOLATION (33), are kept until that
// open unlocks or its last handle closes, and are mandatory: a ReadFile or
// WriteFile over bytes that another open holds locked fails with 33 by
// itself. So no lock probe is needed before a transfer (lock_probe.cpp),
// and a lock held through the same handle or a duplicate never refuses
// it. Locks are taken exclusive and never waited for
// (LOCKFILE_FAIL_IMMEDIATELY): the program waits and retries on its own,
// giving time slices back.
//
// Every file is opened with FILE_SHARE_READ | FILE_SHARE_WRITE (DOS's deny
// none, the program's 0x42), so the nodes of a board open the same files
// at once and meet only in their region locks.
//
// Every transfer is one ReadFile/WriteFile at its offset given in an
// OVERLAPPED block on a synchronous handle, so the handle's own file
// pointer is never relied on and a duplicate of the handle cannot disturb
// it.
//
// Handles: Windows kernel handles are 32-bit values (the system keeps them
// so for 32-bit interoperation), so a DOS handle holds one as it is.
#include <windows.h>

#include <cstring>

#include "platform/host.h"
#include "platform/windows/errors.h"
#include "platform/windows/wide.h"

namespace host {
namespace {

HANDLE Native(Handle h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
Handle Dos(HANDLE h) { return static_cast<Handle>(reinterpret_cast<intptr_t>(h)); }

DosCode LastError(WindowsCall call) { return DosErrorFromWin32(GetLastError(), call); }

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o;
  std::memset(&o, 0, sizeof o);
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Opens the path with the given access, creation rule and flags, shared
// for reading and writing; INVALID_HANDLE_VALUE and the system error in
// `error` on failure.
HANDLE OpenShared(const char* path, DWORD access, DWORD disposition, DWORD flags, DWORD& error) {
  wchar_t wide[kWidePathMax];
  if (!WidePath(path, wide, kWidePathMax)) {
    error = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return h;
}

// The class of GetFileInformationByHandleEx that gives the 128-bit file
// id, and its answer: named by the tool chain's headers only for Windows 8
// and later, which is where the system has it.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInformation {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
};

// Which file the handle reaches. The 128-bit file id of FileIdInfo is the
// whole identity on every file system (ReFS numbers its files beyond the
// 64 bits of the older file index); where the system has no FileIdInfo
// (Windows 7) or a file system answers 0 (it keeps no ids), the volume
// serial number and the 64-bit file index are used, as Windows 7 knows
// them. Every handle of one file gets its identity the same way.
Identity IdentityOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  Identity id;
  FileIdInformation full;
  if (GetFileInformationByHandleEx(h, kFileIdInfo, &full, sizeof full)) {
    uint64_t low = 0, high = 0;
    std::memcpy(&low, full.FileId.Identifier, 8);
    std::memcpy(&high, full.FileId.Identifier + 8, 8);
    if (low != 0 || high != 0) {
      id.Volume = full.VolumeSerialNumber;
      id.Index = low;
      id.IndexHigh = high;
      return id;
    }
  }
  id.Volume = info.dwVolumeSerialNumber;
  id.Index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

// A link in Windows' sense: a reparse point that stands for another name,
// a symbolic link or a junction (the name-surrogate bit of its tag). A
// reparse point of another kind is the file itself, kept in another form:
// a deduplicated file, a cloud placeholder, a compressed system file. A
// tag that cannot be read counts as a link.
bool IsLink(HANDLE h, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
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
// link led elsewhere. Windows shows its links as reparse points, which are
// refused first; Wine shows a POSIX symbolic link as the plain file it
// leads to, and only the name the system resolved tells. Only the last
// name is compared (ignoring case): the directories may be a mapped or
// substituted drive, or a share, which resolve to other names.
bool ReachedUnderAnotherName(HANDLE h, const char* path) {
  wchar_t asked[kWidePathMax];
  wchar_t reached[kWidePathMax];
  if (!WidePath(path, asked, kWidePathMax)) return false;
  DWORD n = GetFinalPathNameByHandleW(h, reached, kWidePathMax, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= kWidePathMax) return false;  // not known: nothing to compare
  return CompareStringOrdinal(LastName(asked), -1, LastName(reached), -1, TRUE) != CSTR_EQUAL;
}

// What the handle reaches is a link under the name opened: a symbolic
// link or junction, or a file reached under another last name.
bool IsLinkUnder(HANDLE h, const char* path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  return IsLink(h, info.dwFileAttributes) || ReachedUnderAnotherName(h, path);
}

// An open with FILE_FLAG_OPEN_REPARSE_POINT of a reparse point that is no
// link reaches the file's stored form (a deduplicated file's stub, a
// placeholder's empty ranges), not its bytes. Such a handle is given up
// for an open of the same name without the flag, which must reach the
// same file: a name that meanwhile leads elsewhere is refused (5).
DosCode ReopenAsData(HANDLE& opened, const char* path, DWORD access) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(opened, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return DosOk;
  DWORD error = 0;
  HANDLE data = OpenShared(path, access, OPEN_EXISTING, 0, error);
  BY_HANDLE_FILE_INFORMATION dataInfo;
  bool same = data != INVALID_HANDLE_VALUE && GetFileInformationByHandle(data, &dataInfo) &&
              IdentityOf(data, dataInfo) == IdentityOf(opened, info);
  ::CloseHandle(opened);
  opened = INVALID_HANDLE_VALUE;
  if (data == INVALID_HANDLE_VALUE) return DosErrorFromWin32(error, WindowsCallPath);
  if (!same) {
    ::CloseHandle(data);
    return DosAccessDenied;
  }
  opened = data;
  return DosOk;
}

FileKind KindOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::Regular;
    case FILE_TYPE_CHAR: return FileKind::Device;
    case FILE_TYPE_PIPE: return FileKind::Fifo;
    default: return FileKind::Other;
  }
}

void Describe(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, Status& out) {
  out.Kind = KindOf(h, info);
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    out.ChangeTime = static_cast<uint64_t>(basic.ChangeTime.QuadPart) * 100u;
  out.Openable = IsDiskFile(h, info);
  out.Regular = out.Openable;
  out.Link = IsLink(h, info.dwFileAttributes);
  out.Links = info.nNumberOfLinks;
  out.Attributes = static_cast<uint8_t>(info.dwFileAttributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
  out.Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.Id = IdentityOf(h, info);
}

// A DOS device name as the last name (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, with or without an extension), which the system opens as
// the device in any directory: refused before any open.
bool NamesDevice(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
  char base[8];
  size_t n = 0;
  while (name[n] != '\0' && name[n] != '.' && name[n] != ' ' && n < sizeof base - 1) {
    char c = name[n];
    base[n++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (name[n] != '\0' && name[n] != '.' && name[n] != ' ') return false;
  base[n] = '\0';
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices)
    if (std::strcmp(base, device) == 0) return true;
  return n == 4 && (std::strncmp(base, "COM", 3) == 0 || std::strncmp(base, "LPT", 3) == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

// What was opened is a plain file on a disk; anything else is closed
// again and refused (5), `met` telling what it was. Unlike the POSIX host,
// Windows has no look at a name that does not open it: a device named
// other than by a DOS device name (\\.\ paths) is opened before it is
// refused.
bool KeepOnlyDiskFile(HANDLE& opened, Status* met) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(opened) == FILE_TYPE_DISK && GetFileInformationByHandle(opened, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return true;
  if (met != nullptr) {
    *met = Status();
    met->Kind = GetFileType(opened) == FILE_TYPE_PIPE ? FileKind::Fifo
                : GetFileType(opened) == FILE_TYPE_DISK ? FileKind::Directory
                                                        : FileKind::Device;
  }
  ::CloseHandle(opened);
  opened = INVALID_HANDLE_VALUE;
  return false;
}

}  // namespace

// A directory does not open without backup semantics (5). With
// noFollowLast a symbolic link or junction, or a file reached under
// another name, is closed again: 5. A device is never opened by its DOS
// name, and refused after the open by any other.
DosCode Open(const char* path, Access access, bool, bool noFollowLast, Handle& h, Status* met) {
  if (NamesDevice(path)) {
    if (met != nullptr) met->Kind = FileKind::Device;
    return DosAccessDenied;
  }
  DWORD rights = access == Access::Read ? GENERIC_READ
                 : access == Access::Write ? GENERIC_WRITE
                                           : GENERIC_READ | GENERIC_WRITE;
  DWORD error = 0;
  HANDLE opened = OpenShared(path, rights, OPEN_EXISTING, noFollowLast ? FILE_FLAG_OPEN_REPARSE_POINT : 0, error);
  if (opened == INVALID_HANDLE_VALUE) return DosErrorFromWin32(error, WindowsCallPath);
  if (noFollowLast && IsLinkUnder(opened, path)) {
    ::CloseHandle(opened);
    return DosAccessDenied;
  }
  if (noFollowLast) {
    DosCode code = ReopenAsData(opened, path, rights);
    if (code != DosOk) return code;
  }
  if (!KeepOnlyDiskFile(opened, met)) return DosAccessDenied;
  h = Dos(opened);
  return DosOk;
}

// Without following a reparse point: an existing entry as it is, else a
// new one (CREATE_NEW, so an entry that appears in between is opened as
// existing on the next turn). An entry that is there and yet neither opens
// nor can be made is a link to nothing, and a create never makes its
// target: refused (5); so is a file reached under another name.
DosCode OpenToCreate(const char* path, Handle& h, bool& existed, Status* met) {
  constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
  if (NamesDevice(path)) {
    if (met != nullptr) met->Kind = FileKind::Device;
    return DosAccessDenied;
  }
  DWORD error = ERROR_ACCESS_DENIED;
  HANDLE opened = INVALID_HANDLE_VALUE;
  for (int turn = 0; turn < 3 && opened == INVALID_HANDLE_VALUE; ++turn) {
    existed = true;
    opened = OpenShared(path, kAccess, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, error);
    if (opened != INVALID_HANDLE_VALUE || error != ERROR_FILE_NOT_FOUND) break;
    existed = false;
    opened = OpenShared(path, kAccess, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, error);
    if (opened != INVALID_HANDLE_VALUE || (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) break;
    error = ERROR_ACCESS_DENIED;
  }
  if (opened == INVALID_HANDLE_VALUE) return DosErrorFromWin32(error, WindowsCallPath);
  if (ReachedUnderAnotherName(opened, path)) {
    ::CloseHandle(opened);
    return DosAccessDenied;
  }
  // A link is left for the caller's look through the handle to refuse.
  if (existed && !IsLinkUnder(opened, path)) {
    DosCode code = ReopenAsData(opened, path, kAccess);
    if (code != DosOk) return code;
  }
  if (existed && !IsLinkUnder(opened, path) && !KeepOnlyDiskFile(opened, met)) return DosAccessDenied;
  h = Dos(opened);
  return DosOk;
}

// A file of the system's temporary directory, shared with no other open
// and deleted by the system when its handle closes, however the program
// ends.
DosCode CreateScratch(Handle& h) {
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, directory);
  if (n == 0 || n > MAX_PATH) return DosPathNotFound;
  if (GetTempFileNameW(directory, L"aix", 0, name) == 0) return LastError(WindowsCallPath);
  HANDLE opened = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    DosCode code = LastError(WindowsCallPath);
    DeleteFileW(name);
    return code;
  }
  h = Dos(opened);
  return DosOk;
}

DosCode StatusOf(Handle h, Status& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Native(h), &info)) return LastError(WindowsCallOther);
  out = Status();
  Describe(Native(h), info, out);
  return DosOk;
}

// The name opened for its identity and attributes only (no access, every
// sharing mode, backup semantics so a directory opens too). Wildcards are
// no business of this search: the program looks for one name; the
// system's prefixes \\?\ and \\.\ are not wildcards. A missing file, path
// or drive is "not there" (2).
DosCode StatusOfPath(const char* path, bool followLast, Status& out) {
  bool prefixed = path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') && path[3] == '\\';
  if (std::strpbrk(prefixed ? path + 4 : path, "*?") != nullptr) return DosFileNotFound;
  wchar_t wide[kWidePathMax];
  if (!WidePath(path, wide, kWidePathMax)) return DosFileNotFound;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLast ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DosCode code = LastError(WindowsCallPath);
    return code == DosPathNotFound || code == DosInvalidDrive ? DosFileNotFound : code;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(h, &info) != 0;
  if (known) {
    out = Status();
    Describe(h, info, out);
    if (!followLast && ReachedUnderAnotherName(h, path)) out.Link = true;
  }
  ::CloseHandle(h);
  return known ? DosOk : DosFileNotFound;
}

DosCode MoveOnce(Handle h, uint8_t* data, uint64_t offset, uint64_t length, bool write, uint64_t& moved) {
  moved = 0;
  for (;;) {
    OVERLAPPED o = At(offset);
    DWORD want = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(length);
    DWORD done = 0;
    BOOL ok = write ? WriteFile(Native(h), data, want, &done, &o) : ReadFile(Native(h), data, want, &done, &o);
    if (ok) {
      moved = done;
      return DosOk;
    }
    DWORD error = GetLastError();
    if (!write && error == ERROR_HANDLE_EOF) return DosOk;
    // Cancelled by the break handler in passing: the call is repeated, as
    // the POSIX host repeats one that a signal interrupted.
    if (error == ERROR_OPERATION_ABORTED) continue;
    DosCode code = DosErrorFromWin32(error, write ? WindowsCallWrite : WindowsCallRead);
    // A full disk stops a write short.
    return write && code == DosWriteShort ? DosOk : code;
  }
}

DosCode SizeOf(Handle h, int64_t& bytes) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Native(h), &size)) return LastError(WindowsCallOther);
  bytes = size.QuadPart;
  return DosOk;
}

DosCode Cut(Handle h, uint64_t at) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(at);
  if (!SetFilePointerEx(Native(h), to, nullptr, FILE_BEGIN) || !SetEndOfFile(Native(h))) return LastError(WindowsCallWrite);
  return DosOk;
}

DosCode Lock(Handle h, bool lock, uint64_t offset, uint64_t length) {
  OVERLAPPED o = At(offset);
  DWORD low = static_cast<DWORD>(length), high = static_cast<DWORD>(length >> 32);
  BOOL ok = lock ? LockFileEx(Native(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, low, high, &o)
                 : UnlockFileEx(Native(h), 0, low, high, &o);
  return ok ? DosOk : LastError(WindowsCallLock);
}

DosCode Flush(Handle h) {
  if (!FlushFileBuffers(Native(h))) return LastError(WindowsCallWrite);
  return DosOk;
}

// A new file's directory entry is written with its first flush.
DosCode SyncDirectoryOf(const char*) { return DosOk; }

// The duplicate is the same open file, so it shares the locks, and closing
// it never drops one: Windows releases a lock only when the last handle of
// the open closes.
DosCode Duplicate(Handle h, Handle& copy) {
  HANDLE self = GetCurrentProcess();
  HANDLE out = nullptr;
  if (!::DuplicateHandle(self, Native(h), self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return LastError(WindowsCallOther);
  copy = Dos(out);
  return DosOk;
}

DosCode Close(Handle h) { return ::CloseHandle(Native(h)) ? DosOk : LastError(WindowsCallWrite); }

void ShareOwnership(Handle, Handle) {}

// The environment as a DOS program sees it: in the OEM code page. A
// character that the code page lacks comes out as '?', which no name may
// hold, so a REZER with one finds no board at all rather than another
// board under a look-alike name.
void GetEnv(const char* name, PString& value) {
  value.Length = 0;
  wchar_t wideName[64];
  if (!WidePath(name, wideName, 64)) return;
  wchar_t text[1024];
  DWORD n = GetEnvironmentVariableW(wideName, text, 1024);
  if (n == 0 || n >= 1024) return;
  char bytes[1024 * 4];
  int length = 0;
  if (!OemText(text, static_cast<int>(n), bytes, sizeof bytes, length))
    length = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, text, static_cast<int>(n), bytes, sizeof bytes, "?",
                                 nullptr);
  if (length > 0) PAssign(value, bytes, static_cast<size_t>(length));
}

}  // namespace host
