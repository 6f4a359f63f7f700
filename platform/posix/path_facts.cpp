// The POSIX host's account of a name (platform/host.h): lstat and stat,
// access as the effective user, the mount's read-only flag, the owner and
// the running user by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "platform/posix/held_directory.h"

namespace {

// The directory part of path ("." for a bare name, "/" for the root).
void DirectoryOf(const char* path, char (&directory)[host::kPathMax]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(directory, sizeof directory, ".");
    return;
  }
  // "/a/b" gives 2, so "/a"; "/b" has its slash at the start and keeps that one character, "/".
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= sizeof directory) n = sizeof directory - 1;
  std::memcpy(directory, path, n);
  directory[n] = '\0';
}

// `path` through `at` (AT_FDCWD, or the held directory for one of its
// names, whose file system is the directory's own).
bool OnReadOnlyVolume(int at, const char* path) {
  struct statvfs volume;
  return (at == AT_FDCWD ? statvfs(path, &volume) : fstatvfs(at, &volume)) == 0 && (volume.f_flag & ST_RDONLY) != 0;
}

}  // namespace

// ELOOP, of lstat or of stat, is a loop of links in the name or on its way:
// the error table makes it "path not found", which the reason must not
// take for a missing directory.
void host::InquirePath(const char* path, PathFacts& facts) {
  facts = PathFacts();
  // A name of the held data directory is looked at through it, as the
  // run's own calls reach it.
  posixhost::Place place = posixhost::PlaceOf(path);
  int at = place.Directory;
  char directory[kPathMax];
  DirectoryOf(path, directory);
  const char* dirName = at == AT_FDCWD ? directory : ".";
  struct stat dir;
  facts.DirectoryExists = fstatat(at, dirName, &dir, 0) == 0 && S_ISDIR(dir.st_mode);
  facts.DirectoryMayWrite = facts.DirectoryExists && faccessat(at, dirName, W_OK | X_OK, AT_EACCESS) == 0;
  struct stat named;
  if (fstatat(at, place.Name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    facts.LinkLoop = errno == ELOOP;
    facts.ReadOnlyVolume = facts.DirectoryExists && OnReadOnlyVolume(at, dirName);
    return;
  }
  facts.Exists = true;
  facts.Link = S_ISLNK(named.st_mode);
  struct stat st = named;
  if (facts.Link && fstatat(at, place.Name, &st, 0) != 0) {
    facts.LinkLoop = errno == ELOOP;
    return;
  }
  facts.Kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Directory
               : S_ISFIFO(st.st_mode) ? FileKind::Fifo
               : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? FileKind::Device
               : S_ISSOCK(st.st_mode) ? FileKind::Socket
                                      : FileKind::Other;
  facts.Directory = S_ISDIR(st.st_mode);
  facts.Regular = S_ISREG(st.st_mode);
  facts.OtherNames = facts.Regular && !facts.Link && st.st_nlink > 1;
  facts.ReadOnlyFile = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  facts.ReadOnlyVolume = OnReadOnlyVolume(at, at == AT_FDCWD ? path : ".");
  facts.MayRead = faccessat(at, place.Name, R_OK, AT_EACCESS) == 0;
  facts.MayWrite = faccessat(at, place.Name, W_OK, AT_EACCESS) == 0;
  posixhost::NameOfUser(st.st_uid, facts.Owner);
  facts.Mode = static_cast<unsigned>(st.st_mode & 07777);
  facts.ModeKnown = true;
  facts.OwnedByRunner = st.st_uid == geteuid();
}

void host::CurrentUserName(char (&name)[64]) { posixhost::NameOfUser(geteuid(), name); }

// Fails rather than truncates when the path does not fit.
bool host::CurrentDirectory(Path& out) { return getcwd(out.Text, sizeof out.Text) != nullptr; }
