// The POSIX host's files: the bare operations of platform/host.h on file
// descriptors. The DOS rules over them are platform/file_services.cpp.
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
// host (lock_probe.cpp, TransferRefused).
//
// A transfer is one positioned pread/pwrite: the descriptor's own offset is
// never used or moved, so a duplicate of the handle cannot disturb it.
//
// Opens. A board's user may put a FIFO or a device where a board file
// should be (a link named USER.SL2 to a watchdog, a tape, a serial line, a
// pipe whose reader waits): opening it for writing is already the harm
// (a writer wakes the reader, a watchdog starts, a tape rewinds), before
// any check through the new descriptor could refuse it. So a name is
// first opened with O_PATH, which reaches the inode without opening the
// file, and looked at through that descriptor; only a plain file is then
// opened for real, through /proc/self/fd, which reopens that very inode
// whatever the name leads to by then. Every open is O_NONBLOCK (a lease
// cannot make it wait; the flag is taken off again) and O_NOCTTY. Where
// /proc is not mounted, the name is opened again and must reach the same
// inode; a FIFO swapped in at that instant would see the open (never a
// wait, never a terminal), and is then closed and refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "platform/posix/errors.h"
#include "platform/posix/held_directory.h"
#include "platform/posix/retry.h"

namespace host {
namespace {

// A host descriptor from a DOS handle. DOS handles are small numbers, as
// the host's are, so they are the same value.
int Fd(Handle h) { return static_cast<int>(h); }

// close(2) after EINTR: on Linux the descriptor is already gone, and trying
// again could close a descriptor that another open has just been given.
int CloseFd(int fd) {
  if (close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// No write permission bit at all: what DOS would show as the read-only
// attribute. Root can write such a file on the host; DOS refuses everyone.
bool DosReadOnly(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

void Describe(const struct stat& st, Status& out) {
  out.Kind = KindOf(st.st_mode);
  out.Openable = !S_ISDIR(st.st_mode);
  out.Regular = S_ISREG(st.st_mode);
  out.Link = S_ISLNK(st.st_mode);
  out.Links = static_cast<uint32_t>(st.st_nlink);
  out.Attributes = DosReadOnly(st) ? kAttrReadOnly : kAttrArchive;
  out.Size = static_cast<uint64_t>(st.st_size);
  out.Id.Volume = static_cast<uint64_t>(st.st_dev);
  out.Id.Index = static_cast<uint64_t>(st.st_ino);
  out.ChangeTime = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

// The plain file `look` (an O_PATH descriptor of it, seen as `seen`)
// opened for real with `flags`, never waiting: its descriptor, or -1 with
// errno set (EAGAIN: the name led elsewhere by the time of the open).
int OpenLooked(int look, const struct stat& seen, const posixhost::Place& place, int flags, bool noFollowLast) {
  flags |= O_NOCTTY | O_NONBLOCK;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", look);
  int fd = RetryOnEintr([&] { return open(self, flags); });
  if (fd < 0 && errno == ENOENT) {
    fd = RetryOnEintr([&] { return openat(place.Directory, place.Name, flags | (noFollowLast ? O_NOFOLLOW : 0)); });
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    CloseFd(fd);
    errno = EAGAIN;
    return -1;
  }
  int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// The name looked at without opening what it leads to: an O_PATH
// descriptor and what it reaches, or -1 with errno set.
int Look(const posixhost::Place& place, bool noFollowLast, struct stat& st) {
  int look = RetryOnEintr(
      [&] { return openat(place.Directory, place.Name, O_PATH | O_CLOEXEC | (noFollowLast ? O_NOFOLLOW : 0)); });
  if (look < 0) return -1;
  if (fstat(look, &st) != 0) {
    int err = errno;
    CloseFd(look);
    errno = err;
    return -1;
  }
  return look;
}

}  // namespace

DosCode Open(const char* path, Access access, bool inherit, bool noFollowLast, Handle& h, Status* met) {
  int flags = 0;
  switch (access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Write: flags |= O_WRONLY; break;
    case Access::ReadWrite: flags |= O_RDWR; break;
  }
  if (!inherit) flags |= O_CLOEXEC;
  posixhost::Place place = posixhost::PlaceOf(path);
  struct stat st;
  int look = Look(place, noFollowLast, st);
  if (look < 0) return DosErrorFromErrno(errno, PosixCallPath);
  if (!S_ISREG(st.st_mode)) {
    if (met != nullptr) Describe(st, *met);
    CloseFd(look);
    return DosAccessDenied;
  }
  int fd = OpenLooked(look, st, place, flags, noFollowLast);
  int err = errno;
  CloseFd(look);
  if (fd < 0) return err == EAGAIN ? DosAccessDenied : DosErrorFromErrno(err, PosixCallPath);
  h = fd;
  return DosOk;
}

// An existing entry as it is, else a new one (O_EXCL, so an entry that
// appears in between is looked at as existing on the next turn). A link,
// dangling or not, and anything but a plain file are refused as they are
// looked at; O_NONBLOCK only keeps the open from waiting, and is taken off
// again.
DosCode OpenToCreate(const char* path, Handle& h, bool& existed, Status* met) {
  posixhost::Place place = posixhost::PlaceOf(path);
  int fd = -1;
  for (;;) {
    struct stat st;
    int look = Look(place, true, st);
    if (look >= 0) {
      if (!S_ISREG(st.st_mode)) {
        if (met != nullptr) Describe(st, *met);
        CloseFd(look);
        return DosAccessDenied;
      }
      fd = OpenLooked(look, st, place, O_RDWR, true);
      int err = errno;
      CloseFd(look);
      if (fd < 0) return err == EAGAIN ? DosAccessDenied : DosErrorFromErrno(err, PosixCallPath);
      existed = true;
      break;
    }
    if (errno != ENOENT) return DosErrorFromErrno(errno, PosixCallPath);
    fd = RetryOnEintr([&] {
      return openat(place.Directory, place.Name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
    });
    if (fd >= 0) {
      existed = false;
      int status = fcntl(fd, F_GETFL);
      if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
      break;
    }
    if (errno != EEXIST) return DosErrorFromErrno(errno, PosixCallPath);
  }
  h = fd;
  return DosOk;
}

// mkstemp makes the file for this process alone (0600, a name nobody else
// could have chosen); unlinked at once, it has no name left at all.
DosCode CreateScratch(Handle& h) {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  char name[kPathMax];
  int n = std::snprintf(name, sizeof name, "%s/aliasidx-XXXXXX", base);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) return DosPathNotFound;
  int fd = RetryOnEintr([&] { return mkostemp(name, O_CLOEXEC); });
  if (fd < 0) return DosErrorFromErrno(errno, PosixCallPath);
  unlink(name);
  h = fd;
  return DosOk;
}

DosCode StatusOf(Handle h, Status& out) {
  struct stat st;
  if (fstat(Fd(h), &st) != 0) return DosErrorFromErrno(errno, PosixCallOther);
  out = Status();
  Describe(st, out);
  return DosOk;
}

// stat or lstat: a link under the name is another file, whatever it leads
// to, when the last name is not to be followed.
DosCode StatusOfPath(const char* path, bool followLast, Status& out) {
  struct stat st;
  posixhost::Place place = posixhost::PlaceOf(path);
  if (fstatat(place.Directory, place.Name, &st, followLast ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? DosFileNotFound : DosErrorFromErrno(errno, PosixCallPath);
  out = Status();
  Describe(st, out);
  return DosOk;
}

DosCode MoveOnce(Handle h, uint8_t* data, uint64_t offset, uint64_t length, bool write, uint64_t& moved) {
  moved = 0;
  int fd = Fd(h);
  ssize_t n = RetryOnEintr([&] {
    return write ? pwrite(fd, data, length, static_cast<off_t>(offset)) : pread(fd, data, length, static_cast<off_t>(offset));
  });
  if (n >= 0) {
    moved = static_cast<uint64_t>(n);
    return DosOk;
  }
  int err = errno;
  // A full disk, a quota or a file size limit stops a write short.
  if (write && (err == ENOSPC || err == EDQUOT || err == EFBIG)) return DosOk;
  return DosErrorFromErrno(err, write ? PosixCallWrite : PosixCallRead);
}

DosCode SizeOf(Handle h, int64_t& bytes) {
  struct stat st;
  if (fstat(Fd(h), &st) != 0) return DosErrorFromErrno(errno, PosixCallOther);
  bytes = st.st_size;
  return DosOk;
}

DosCode Cut(Handle h, uint64_t at) {
  if (RetryOnEintr([&] { return ftruncate(Fd(h), static_cast<off_t>(at)); }) != 0)
    return DosErrorFromErrno(errno, PosixCallWrite);
  return DosOk;
}

// A DOS lock is exclusive whatever the handle's access, but fcntl takes a
// write lock only through a descriptor open for writing (EBADF otherwise).
// Through one open for reading only, as a dry run opens every file, the
// lock is a read lock: it still refuses, and is refused by, every node's
// and every other copy's lock, which are all write locks; only another
// read lock (another dry run's) shares it.
DosCode Lock(Handle h, bool lock, uint64_t offset, uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);  // l_pid must be 0 for OFD locks
  int access = fcntl(Fd(h), F_GETFL);
  bool readOnly = access >= 0 && (access & O_ACCMODE) == O_RDONLY;
  fl.l_type = !lock ? F_UNLCK : readOnly ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (RetryOnEintr([&] { return fcntl(Fd(h), F_OFD_SETLK, &fl); }) != 0) return DosErrorFromErrno(errno, PosixCallLock);
  return DosOk;
}

DosCode Flush(Handle h) {
  if (RetryOnEintr([&] { return fsync(Fd(h)); }) != 0) return DosErrorFromErrno(errno, PosixCallWrite);
  return DosOk;
}

DosCode SyncDirectoryOf(const char* path) {
  // A file of the held directory: that open directory is the one synced.
  if (posixhost::PlaceOf(path).Directory != AT_FDCWD) {
    int held = posixhost::HeldDirectoryFd();
    if (RetryOnEintr([&] { return fsync(held); }) == 0) return DosOk;
    if (errno == EINVAL) return DosOk;
    if (errno != EBADF) return DosErrorFromErrno(errno, PosixCallWrite);
  }
  char directory[kPathMax];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(directory, ".");
  } else {
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= sizeof directory) return DosPathNotFound;
    std::memcpy(directory, path, n);
    directory[n] = '\0';
  }
  int fd = RetryOnEintr([&] { return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return DosErrorFromErrno(errno, PosixCallWrite);
  int err = RetryOnEintr([&] { return fsync(fd); }) == 0 ? 0 : errno;
  CloseFd(fd);
  // A directory whose file system cannot sync it on its own (EINVAL) has
  // nothing more to give.
  if (err != 0 && err != EINVAL) return DosErrorFromErrno(err, PosixCallWrite);
  return DosOk;
}

DosCode Duplicate(Handle h, Handle& copy) {
  int fd = RetryOnEintr([&] { return dup(Fd(h)); });
  if (fd < 0) return DosErrorFromErrno(errno, PosixCallOther);
  copy = fd;
  return DosOk;
}

DosCode Close(Handle h) {
  int err = CloseFd(Fd(h));
  return err == 0 ? DosOk : DosErrorFromErrno(err, PosixCallWrite);
}

// Where the process may not give the file away (an ordinary user, another
// group) it keeps what it got; an ordinary user may still give it the
// model's group if it is one of theirs.
void ShareOwnership(Handle created, Handle model) {
  struct stat st;
  if (fstat(Fd(model), &st) != 0) return;
  // Either answer leaves a file the run may write: it goes on the same way.
  bool given = fchown(Fd(created), st.st_uid, st.st_gid) == 0 ||
               fchown(Fd(created), static_cast<uid_t>(-1), st.st_gid) == 0;
  (void)given;
  (void)fchmod(Fd(created), st.st_mode & 0777);
}

void GetEnv(const char* name, PString& value) {
  const char* text = std::getenv(name);
  PAssign(value, text == nullptr ? "" : text);
}

}  // namespace host
