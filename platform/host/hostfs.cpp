// The DOS file services done by the POSIX host.
//
// A DOS file variable keeps its own position; every transfer is one
// positioned pread/pwrite at that position, so the descriptor's own offset
// is never used or moved and a duplicate of the handle cannot disturb it.
//
// Locks. DOS region locks (function 5Ch under SHARE) belong to the open file
// (the system file table entry): they are kept until that handle unlocks or
// closes, a duplicate of the handle shares them, and they refuse reads and
// writes through every other handle of the file. The host's open file
// description (OFD) locks, fcntl(F_OFD_SETLK), are the same shape: owned by
// the open file description, shared by dup(), dropped only when the last
// descriptor of that description closes. Classic POSIX locks (F_SETLK,
// lockf) are owned by the process instead, and closing ANY descriptor of the
// file drops ALL the process's locks on it: the record files' size
// resynchronisation opens and closes a second handle of a file whose header
// is locked, which would silently give the lock up. So only OFD locks are
// used, never classic ones, and never the blocking F_OFD_SETLKW either (the
// program waits and retries on its own, giving time slices back).
//
// The host's locks are advisory: a read or write through another handle
// goes through a lock. SHARE refused it. The record files depend on that
// refusal (a node that reads a record while another node rewrites it must
// wait and retry, not read half a record), so every transfer first asks the
// host, through its own descriptor, whether another open file description
// holds a lock over the bytes it is about to move (F_OFD_GETLK): a write lock
// elsewhere refuses a read, any lock elsewhere refuses a write. Locks held
// through the same description, or a duplicate of it, are never reported
// to it, exactly as SHARE lets the locking handle through; a lock that this
// process holds through another open of the file is, since each DOS open
// is a file table entry of its own. A file system
// that cannot answer the probe has no locks to respect: nothing is refused.
#include "platform/host/hostfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/errors.h"
#include "platform/hostfs_native.h"
#include "platform/paths.h"
#include "platform/host/retry.h"

namespace hostfs {
namespace {

constexpr DosCode kInvalidAccessCode = 12;
constexpr off_t kHeaderLength = 12;

uint64_t transferCalls = 0;
uint64_t directorySyncs = 0;

// No write permission bit at all: what DOS would show as the read-only
// attribute. Root can write such a file on the host; DOS refuses everyone.
bool DosReadOnly(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// A host descriptor from a DOS handle. DOS handles are small numbers, as
// the host's are, so they are the same value.
int Fd(int32_t handle) { return static_cast<int>(handle); }

// close(2) after EINTR: on Linux the descriptor is already gone, and trying
// again could close a descriptor that another open has just been given.
int CloseFd(int fd) {
  if (close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// One OFD lock call on [offset, offset + length); 0 or the host error.
int OfdLock(int fd, short type, off_t offset, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);  // l_pid must be 0 for OFD locks
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  return RetryOnEintr([&] { return fcntl(fd, F_OFD_SETLK, &fl); }) == 0 ? 0 : errno;
}

// The run guard keeps two copies of the program off one board, single-node
// boards included, where the board's protocol takes no locks at all: two
// runs at once each cut ALIAS.SL2 under the other and purged aliases that
// their users rightly held. It is a write lock on one byte of USER.SL2 at
// offset 2^32. DOS lock and transfer offsets are 32-bit, so no node of the
// board and no transfer of this program can ever reach that byte: the
// guard meets nothing but another copy's guard. It is held through a
// descriptor of its own (an OFD lock, so the closes of the record files
// never drop it) until the process ends.
constexpr off_t kRunGuardOffset = off_t(1) << 32;
constexpr off_t kRunGuardLength = 1;

int guardFd = -1;
dev_t guardDevice = 0;
ino_t guardInode = 0;
bool guardLocked = false;

// The file the guard was taken on (USER.SL2): a create must never cut it,
// whatever name leads there.
bool IsGuardedFile(const struct stat& st) {
  return guardFd >= 0 && st.st_dev == guardDevice && st.st_ino == guardInode;
}

// The file the last create checked and cut (see Rewrite). The name of a
// file is the directory's, not the file's: anyone who may write the board
// directory can rename another file, or a link, over ALIAS.SL2 at any
// moment, and an open by name would then read and cut what it leads to.
bool pinSet = false;
dev_t pinDevice = 0;
ino_t pinInode = 0;
// A file the create made anew has a directory entry that no fsync of the
// file itself makes durable: a power loss could leave the board without
// ALIAS.SL2 at all after a run that reported success. DOS's commit writes
// the directory entry with the buffers; here the first commit of that
// file syncs its directory as well.
bool pinEntryPending = false;
char pinDirectory[kHostPathMax] = {};

bool IsPinnedFile(const struct stat& st) { return st.st_dev == pinDevice && st.st_ino == pinInode; }

// The directory part of a host path ("." for a bare name). False when it
// does not fit.
bool DirectoryOf(const char* path, char (&directory)[kHostPathMax]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(directory, ".");
    return true;
  }
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= kHostPathMax) return false;
  std::memcpy(directory, path, n);
  directory[n] = '\0';
  return true;
}

}  // namespace

namespace native {

DosCode Move(int32_t handle, uint8_t* data, uint64_t offset, uint64_t length, bool write, uint64_t& moved) {
  int fd = Fd(handle);
  moved = 0;
  if (LockedElsewhere(fd, write, offset, length)) return DosLockViolation;
  while (moved < length) {
    ++transferCalls;
    ssize_t n = RetryOnEintr([&] {
      return write ? pwrite(fd, data + moved, length - moved, static_cast<off_t>(offset + moved))
                   : pread(fd, data + moved, length - moved, static_cast<off_t>(offset + moved));
    });
    if (n > 0) {
      moved += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return DosOk;
    int err = errno;
    if (write && (err == ENOSPC || err == EDQUOT || err == EFBIG)) return DosOk;
    return DosErrorFromErrno(err, write ? HostCallWrite : HostCallRead);
  }
  return DosOk;
}

DosCode Size(int32_t handle, int64_t& bytes) {
  struct stat st;
  if (fstat(Fd(handle), &st) != 0) return DosErrorFromErrno(errno, HostCallOther);
  bytes = st.st_size;
  return DosOk;
}

DosCode Cut(int32_t handle, uint64_t at) {
  if (RetryOnEintr([&] { return ftruncate(Fd(handle), static_cast<off_t>(at)); }) != 0)
    return DosErrorFromErrno(errno, HostCallWrite);
  return DosOk;
}

DosCode Lock(int32_t handle, bool lock, uint32_t offset, uint32_t length) {
  int err = OfdLock(Fd(handle), lock ? F_WRLCK : F_UNLCK, static_cast<off_t>(offset), static_cast<off_t>(length));
  return err == 0 ? DosOk : DosErrorFromErrno(err, HostCallLock);
}

DosCode Flush(int32_t handle) {
  if (RetryOnEintr([&] { return fsync(Fd(handle)); }) != 0) return DosErrorFromErrno(errno, HostCallWrite);
  struct stat st;
  if (!pinEntryPending || fstat(Fd(handle), &st) != 0 || !IsPinnedFile(st)) return DosOk;
  int dir = RetryOnEintr([&] { return open(pinDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return DosErrorFromErrno(errno, HostCallWrite);
  int err = RetryOnEintr([&] { return fsync(dir); }) == 0 ? 0 : errno;
  CloseFd(dir);
  // A directory whose file system cannot sync it on its own (EINVAL) has
  // nothing more to give.
  if (err != 0 && err != EINVAL) return DosErrorFromErrno(err, HostCallWrite);
  pinEntryPending = false;
  ++directorySyncs;
  return DosOk;
}

DosCode Duplicate(int32_t handle, int32_t& copy) {
  int fd = RetryOnEintr([&] { return dup(Fd(handle)); });
  if (fd < 0) return DosErrorFromErrno(errno, HostCallOther);
  copy = fd;
  return DosOk;
}

DosCode Close(int32_t handle) {
  int err = CloseFd(Fd(handle));
  return err == 0 ? DosOk : DosErrorFromErrno(err, HostCallWrite);
}

}  // namespace native

// Open existing (3Dh) in FileMode: access bits 0-2 (0 read, 1 write, 2 read
// and write); sharing bits 4-6 accepted and not enforced; bit 7 (not
// inherited) is O_CLOEXEC.
DosCode Reset(DosFile& f, uint16_t recSize) {
  CloseIfOpen(f);
  int flags = O_NOCTTY;
  switch (FileMode & 0x07) {
    case 0: flags |= O_RDONLY; break;
    case 1: flags |= O_WRONLY; break;
    case 2: flags |= O_RDWR; break;
    default: return kInvalidAccessCode;
  }
  if (FileMode & 0x80) flags |= O_CLOEXEC;
  HostPath path;
  DosCode code = ResolveDosPath(f.Name, path);
  if (code != DosOk) return code;
  // The name of the file the last create checked opens only that file, and
  // never through a link (see Rewrite).
  bool pinned = pinSet && IsPinnedName(f.Name);
  if (pinned) flags |= O_NOFOLLOW;
  // The open's own answer, then one look through the new descriptor: a
  // directory (opened for reading) or a DOS read-only file (opened for
  // writing by root) is closed again. No stat beforehand: it would only
  // repeat what the descriptor shows, one more host call per open.
  int fd = RetryOnEintr([&] { return open(path.Text, flags); });
  if (fd < 0) return pinned && errno == ELOOP ? DosAccessDenied : DosErrorFromErrno(errno, HostCallPath);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
      ((flags & O_ACCMODE) != O_RDONLY && DosReadOnly(st)) || (pinned && !IsPinnedFile(st))) {
    CloseFd(fd);
    return DosAccessDenied;
  }
  MarkOpen(f, fd, recSize);
  return DosOk;
}

// Create or truncate (3Ch).
//
// A create cuts the file to nothing, so it must never reach a file that is
// also known under another name: a symbolic link named ALIAS.SL2 (dangling
// or not, pointing at USER.SL2 or anywhere else the run, often root from
// cron, can write), or a hard link, would have the board's user file or a
// stranger's file wiped. The entry is opened with O_NOFOLLOW and looked at
// through the new descriptor (fstat), never by a stat beforehand, so
// nothing can be swapped in between the check and the cut: a symbolic
// link, anything but a regular file, a file with more than one hard link,
// a DOS read-only file that existed before, or the file the run guard
// holds (USER.SL2 itself) answers 5 and nothing is changed. Directories on
// the way may be links; only the last entry is held to this.
//
// Another node may hold the old file's header locked while it works in it;
// cutting the file under it would destroy its records. So the header is
// locked through the new descriptor first, and only a granted lock (or a
// file system without locks) lets the file be cut.
namespace {

// Opens the entry for a create: an existing one as it is, else a new one
// (O_EXCL, so an entry that appears in between is opened as existing on
// the next turn). existed tells which. -1 and err on failure.
int OpenForCreate(const char* path, bool& existed, int& err) {
  for (;;) {
    int fd = RetryOnEintr([&] { return open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK); });
    if (fd >= 0) {
      existed = true;
      return fd;
    }
    if (errno != ENOENT) {
      // ELOOP: the entry is a symbolic link, which a create never follows.
      err = errno == ELOOP ? EACCES : errno;
      return -1;
    }
    fd = RetryOnEintr([&] { return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666); });
    if (fd >= 0) {
      existed = false;
      return fd;
    }
    if (errno == EEXIST) continue;
    err = errno;
    return -1;
  }
}

// The entry the create opened may be cut: a plain file of one name that
// is not the guarded file. Only a file that was there before can be DOS
// read-only: the one just made carries whatever the umask left of 0666,
// and is ours to write. st: what the descriptor showed.
bool MayCut(int fd, bool existed, struct stat& st) {
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return false;
  if (existed && DosReadOnly(st)) return false;
  return !IsGuardedFile(st);
}

// A file the create made anew belongs to the board like USER.SL2 beside
// it: a run as root (a sysop trying it by hand) must not leave an
// ALIAS.SL2 that the board's own user can no longer create, and the
// umask of a cron job must not decide who may read the index. Where the
// process may not give the file away (an ordinary user, another group)
// it keeps what it got.
void TakeGuardedOwnership(int fd) {
  struct stat model;
  if (guardFd < 0 || fstat(guardFd, &model) != 0) return;
  if (fchown(fd, model.st_uid, model.st_gid) != 0) {
    // An ordinary user may still give it USER.SL2's group if it is one of
    // theirs; the owner stays theirs.
    (void)fchown(fd, static_cast<uid_t>(-1), model.st_gid);
  }
  (void)fchmod(fd, model.st_mode & 0777);
}

}  // namespace

DosCode Rewrite(DosFile& f, uint16_t recSize, DosFile* kept, KeptOld* outcome) {
  CloseIfOpen(f);
  HostPath path;
  DosCode code = ResolveDosPath(f.Name, path);
  if (code != DosOk) return code;
  bool existed = false;
  int openErr = 0;
  int fd = OpenForCreate(path.Text, existed, openErr);
  if (fd < 0) return DosErrorFromErrno(openErr, HostCallPath);
  // O_NONBLOCK only kept the open of a device or pipe from hanging.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat st;
  if (!MayCut(fd, existed, st)) {
    CloseFd(fd);
    return DosAccessDenied;
  }
  int lockErr = OfdLock(fd, F_WRLCK, 0, kHeaderLength);
  if (lockErr == EAGAIN || lockErr == EACCES || lockErr == EDEADLK) {
    CloseFd(fd);
    return DosAccessDenied;
  }
  if (kept != nullptr) {
    if (existed) {
      KeepBeforeCut(fd, *kept, *outcome);
    } else {
      *outcome = KeptOld::NewFile;
    }
  }
  int cutErr = RetryOnEintr([&] { return ftruncate(fd, 0); }) == 0 ? 0 : errno;
  if (lockErr == 0) OfdLock(fd, F_UNLCK, 0, kHeaderLength);
  if (cutErr != 0) {
    CloseFd(fd);
    return DosErrorFromErrno(cutErr, HostCallWrite);
  }
  if (!existed) TakeGuardedOwnership(fd);
  // From here on the name opens this file or nothing (Reset).
  PinName(f.Name);
  pinSet = true;
  pinDevice = st.st_dev;
  pinInode = st.st_ino;
  pinEntryPending = !existed && DirectoryOf(path.Text, pinDirectory);
  MarkOpen(f, fd, recSize);
  return DosOk;
}

bool SameFile(const DosFile& a, const DosFile& b) {
  struct stat sa, sb;
  if (!a.Open || !b.Open || fstat(Fd(a.Handle), &sa) != 0 || fstat(Fd(b.Handle), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// lstat, not stat: a link under the name is another file, whatever it
// leads to.
bool NameLeadsTo(const DosFile& f) {
  if (!f.Open) return false;
  HostPath path;
  struct stat named, open;
  if (ResolveDosPath(f.Name, path) != DosOk || lstat(path.Text, &named) != 0 || fstat(Fd(f.Handle), &open) != 0)
    return false;
  return S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// mkstemp makes the file for this process alone (0600, a name nobody else
// could have chosen); unlinked at once, it has no name left at all.
DosCode OpenScratch(DosFile& f) {
  CloseIfOpen(f);
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  char name[kHostPathMax];
  int n = std::snprintf(name, sizeof name, "%s/aliasidx-XXXXXX", base);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return DosPathNotFound;
  int fd = RetryOnEintr([&] { return mkostemp(name, O_CLOEXEC); });
  if (fd < 0) return DosErrorFromErrno(errno, HostCallPath);
  unlink(name);
  MarkOpen(f, fd, 1);
  return DosOk;
}

// Find first (4Eh) of one name. DOS lists a read-only or archive file for
// any mask; hidden and system files do not exist on the host; only regular
// files are ever found, so a directory or device of the same name never
// passes for the file searched for.
DosCode FindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found) {
  (void)attrMask;
  char name[256];
  size_t n = 0;
  while (n < path.Length && path.Chars[n] != '\0') {
    name[n] = path.Chars[n];
    ++n;
  }
  name[n] = '\0';
  HostPath hostPath;
  DosCode code = ResolveDosPath(name, hostPath);
  if (code == DosInvalidDrive) return DosNoMoreFiles;
  if (code != DosOk) return code;
  struct stat st;
  if (stat(hostPath.Text, &st) != 0) {
    int err = errno;
    return err == ENOENT ? DosNoMoreFiles : DosErrorFromErrno(err, HostCallPath);
  }
  if (!S_ISREG(st.st_mode)) return DosNoMoreFiles;
  found.Attr = DosReadOnly(st) ? kAttrReadOnly : kAttrArchive;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  found.Size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  return DosOk;
}

void GetEnv(const char* name, PString& value) {
  const char* text = std::getenv(name);
  PAssign(value, text == nullptr ? "" : text);
}

DosCode HoldRunGuard(const char* dosName) {
  // A second run in the same process (the fuzz harness) gives the first
  // one's guard up first: two descriptors of one process conflict too. A
  // descriptor that no longer names the guarded file was closed by its
  // owner meanwhile and is not ours to close.
  struct stat st;
  if (guardFd >= 0 && fstat(guardFd, &st) == 0 && IsGuardedFile(st)) CloseFd(guardFd);
  guardFd = -1;
  guardLocked = false;
  // Nor does the first run's create pin a name for the second.
  PinName("");
  pinSet = false;
  pinEntryPending = false;
  HostPath path;
  DosCode code = ResolveDosPath(dosName, path);
  if (code != DosOk) return code;
  int fd = RetryOnEintr([&] { return open(path.Text, O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return DosErrorFromErrno(errno, HostCallPath);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFd(fd);
    return DosAccessDenied;
  }
  // Only a held guard answers 33: an open that fails (5 for a file this
  // user may not write) is not another copy running.
  int err = OfdLock(fd, F_WRLCK, kRunGuardOffset, kRunGuardLength);
  if (err == EAGAIN || err == EACCES || err == EDEADLK) {
    CloseFd(fd);
    return DosLockViolation;
  }
  // Granted, or a file system without locks: then there is no guard, but
  // the descriptor still names USER.SL2 for the create's refusal.
  guardFd = fd;
  guardDevice = st.st_dev;
  guardInode = st.st_ino;
  guardLocked = err == 0;
  return DosOk;
}

bool RunGuardHeld() { return guardLocked; }

uint64_t TransferCalls() { return transferCalls; }

uint64_t DirectorySyncs() { return directorySyncs; }

}  // namespace hostfs
