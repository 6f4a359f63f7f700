// Host error numbers onto DOS error numbers, in one place.
//
// Two groups need care. Lock calls: EAGAIN, EACCES and EDEADLK all say that
// another handle holds a conflicting lock (33), and EINVAL or EOPNOTSUPP say
// that the file system has no locks at all, which DOS reports as invalid
// function (1, "SHARE not loaded"). Writes: ENOSPC, EDQUOT and EFBIG stop a
// write short, which the caller sees as 101, not as a failure of the call.
// EIO is a critical error: a read fault (161) when reading, a write fault
// (160) when writing. No critical error ever prompts.
#include "platform/posix/errors.h"

#include <cerrno>

#include "platform/dos.h"

DosCode DosErrorFromErrno(int err, PosixCall call) {
  switch (err) {
    case ENOENT:
      return call == PosixCallDirectory ? DosPathNotFound : DosFileNotFound;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return DosPathNotFound;
    case EMFILE:
    case ENFILE:
      return DosTooManyOpenFiles;
    case EACCES:
      return call == PosixCallLock ? DosLockViolation : DosAccessDenied;
    case EAGAIN:
    case EDEADLK:
      return call == PosixCallLock ? DosLockViolation : DosGeneralFailure;
    case EPERM:
    case EISDIR:
      return DosAccessDenied;
    case EBADF:
      return DosInvalidHandle;
    case ENOMEM:
      return DosNotEnoughMemory;
    case ENOLCK:
      return DosSharingBufferOverflow;
    case EINVAL:
    case EOPNOTSUPP:
      return call == PosixCallLock ? DosInvalidFunction : DosGeneralFailure;
    case EROFS:
      return DosWriteProtected;
    case ENODEV:
    case ENXIO:
      return DosDriveNotReady;
    case EIO:
      return call == PosixCallWrite ? DosWriteFault : DosReadFault;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EPIPE:
      return call == PosixCallWrite ? DosWriteShort : DosGeneralFailure;
    default:
      return DosGeneralFailure;
  }
}
