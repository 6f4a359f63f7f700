// Windows system error codes onto DOS error numbers, in one place.
//
// The system's codes below 90 are DOS's own numbers (ERROR_FILE_NOT_FOUND
// is 2, ERROR_LOCK_VIOLATION 33, ...), so most pass through unchanged. The
// rest are the codes a DOS program never saw, named here one by one:
// a full disk (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL), a quota or a
// file size limit reached (ERROR_DISK_QUOTA_EXCEEDED, ERROR_FILE_TOO_LARGE)
// and a reader gone from a pipe stop a write short (101 for the caller), as
// ENOSPC, EDQUOT, EFBIG and EPIPE do on POSIX; names the system finds malformed are a path not found (3),
// as DOS said for a bad name; an unlock of a region not locked is DOS's
// lock violation (33). Anything not named is a general failure (31). No
// critical error ever prompts.
#include "platform/windows/errors.h"

#include <windows.h>

namespace {

constexpr DosCode kDosSharingViolation = 32;  // DOS names it so too
// ERROR_DISK_QUOTA_EXCEEDED, which the tool chain's headers do not name.
constexpr uint32_t kErrorDiskQuotaExceeded = 1295;

struct Mapping {
  uint32_t Error;
  DosCode Dos;
};

// Codes that mean the same whatever the call.
constexpr Mapping kTable[] = {
    {ERROR_INVALID_FUNCTION, DosInvalidFunction},
    {ERROR_FILE_NOT_FOUND, DosFileNotFound},
    {ERROR_PATH_NOT_FOUND, DosPathNotFound},
    {ERROR_TOO_MANY_OPEN_FILES, DosTooManyOpenFiles},
    {ERROR_ACCESS_DENIED, DosAccessDenied},
    {ERROR_INVALID_HANDLE, DosInvalidHandle},
    {ERROR_NOT_ENOUGH_MEMORY, DosNotEnoughMemory},
    {ERROR_OUTOFMEMORY, DosNotEnoughMemory},
    {ERROR_INVALID_DRIVE, DosInvalidDrive},
    {ERROR_WRITE_PROTECT, DosWriteProtected},
    {ERROR_NOT_READY, DosDriveNotReady},
    {ERROR_CRC, DosReadFault},
    {ERROR_SEEK, DosReadFault},
    {ERROR_SECTOR_NOT_FOUND, DosReadFault},
    {ERROR_READ_FAULT, DosReadFault},
    {ERROR_WRITE_FAULT, DosWriteFault},
    {ERROR_GEN_FAILURE, DosGeneralFailure},
    {ERROR_SHARING_VIOLATION, kDosSharingViolation},
    {ERROR_LOCK_VIOLATION, DosLockViolation},
    {ERROR_SHARING_BUFFER_EXCEEDED, DosSharingBufferOverflow},
    {ERROR_INVALID_NAME, DosPathNotFound},
    {ERROR_BAD_PATHNAME, DosPathNotFound},
    {ERROR_DIRECTORY, DosPathNotFound},
    {ERROR_FILENAME_EXCED_RANGE, DosPathNotFound},
    {ERROR_BAD_NETPATH, DosPathNotFound},
    {ERROR_BAD_NET_NAME, DosPathNotFound},
    {ERROR_DEV_NOT_EXIST, DosPathNotFound},
    {ERROR_ALREADY_EXISTS, DosAccessDenied},
    {ERROR_FILE_EXISTS, DosAccessDenied},
    {ERROR_USER_MAPPED_FILE, DosAccessDenied},
    {ERROR_CANT_ACCESS_FILE, DosAccessDenied},
    {ERROR_CANT_RESOLVE_FILENAME, DosPathNotFound},
    {ERROR_NETNAME_DELETED, DosDriveNotReady},
    {ERROR_DEVICE_NOT_CONNECTED, DosDriveNotReady},
};

}  // namespace

DosCode DosErrorFromWin32(uint32_t error, WindowsCall call) {
  switch (error) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kErrorDiskQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return call == WindowsCallWrite ? DosWriteShort : DosGeneralFailure;
    case ERROR_NOT_LOCKED:
      return call == WindowsCallLock ? DosLockViolation : DosGeneralFailure;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
      // A file system without region locks.
      return call == WindowsCallLock ? DosInvalidFunction : DosGeneralFailure;
    default:
      break;
  }
  for (const Mapping& m : kTable) {
    if (m.Error == error) return m.Dos;
  }
  return DosGeneralFailure;
}
