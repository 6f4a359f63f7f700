// The board's data directory, held open for the run, and the walk over a
// host path.
//
// A path names its file only at the moment it is looked up: anyone who
// may write a directory on the way can rename it, or a link in it, to
// lead elsewhere between two calls, and a check made by one call and an
// open made by the next then reach two different files. (A board's user
// who flipped a link on the data path between a root run's check of
// USER.SL2 and its create had ALIAS.SL2 made in a directory only root
// may write.) So the data directory is opened once, at the start of the
// run, and every later call on a name in it starts from that open
// directory (openat, fstatat, faccessat): what is renamed on the way
// afterwards no longer reaches the run.
//
// The walk opens a path one name at a time with O_PATH, never letting the
// system follow a link, and follows each symbolic link by hand. Every
// directory it passes is one it holds open while it looks at it, so the
// owners that a run as root must not serve are read from the very
// directories the path went through, not from a second lookup that might
// go elsewhere.
#include "platform/posix/held_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos_name_parts.h"
#include "platform/posix/errors.h"
#include "platform/posix/retry.h"

namespace {

// As the system itself follows them: more than 40 links on one path is
// a loop.
constexpr int kMostLinks = 40;

struct Held {
  int Fd = -1;
  char Dos[kDosNameMax + 1] = {};    // the DOS directory, as given
  char Text[host::kPathMax] = {};    // its host path ("" for the current directory)
  char Prefix[host::kPathMax] = {};  // what a host path of a name in it begins with
  size_t PrefixLength = 0;
  host::Owners Owners;  // the directories on the way, from the walk that opened it
};
Held held;

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

// A text into a buffer of `room` bytes, cut where it does not fit.
void Copy(char* to, size_t room, const char* from) {
  size_t n = std::strlen(from);
  if (n >= room) n = room - 1;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void NameOfGroup(gid_t gid, char (&name)[64]) {
  char buffer[4096];
  struct group entry;
  struct group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    std::snprintf(name, sizeof name, "group %s", found->gr_name);
  } else {
    std::snprintf(name, sizeof name, "group %u", static_cast<unsigned>(gid));
  }
}

void NoteFirst(host::Owners& owners, const char* where, const char* who) {
  if (owners.Where[0] != '\0' || owners.Who[0] != '\0') return;
  Copy(owners.Where, sizeof owners.Where, where[0] == '\0' ? "." : where);
  Copy(owners.Who, sizeof owners.Who, who);
}

void NoteOwner(host::Owners& owners, uid_t uid, gid_t gid, const char* where) {
  if (uid == 0) return;
  char who[64];
  posixhost::NameOfUser(uid, who);
  NoteFirst(owners, where, who);
  int known = owners.Count < host::kOwnersNoted ? owners.Count : host::kOwnersNoted;
  for (int i = 0; i < known; ++i)
    if (owners.Uids[i] == uid) return;
  if (owners.Count < host::kOwnersNoted) {
    owners.Uids[owners.Count] = uid;
    owners.Gids[owners.Count] = gid;
  }
  if (owners.Count <= host::kOwnersNoted) ++owners.Count;
}

// One thing on the way, or the entry itself: its owner, and who else may
// write it. `above`: a directory above the one that holds the entry,
// where the sticky bit keeps others from renaming what is not theirs.
void Note(host::Owners& owners, const struct stat& st, bool above, const char* where) {
  NoteOwner(owners, st.st_uid, st.st_gid, where);
  if (above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return;
  bool everyone = (st.st_mode & S_IWOTH) != 0;
  bool group = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
  if (!everyone && !group) return;
  char who[64];
  if (everyone) {
    Copy(who, sizeof who, "everyone");
  } else {
    NameOfGroup(st.st_gid, who);
  }
  NoteFirst(owners, where, who);
  owners.OthersMayWrite = true;
}

void NoteFd(host::Owners* owners, int fd, bool above, const char* where) {
  struct stat st;
  if (owners != nullptr && fstat(fd, &st) == 0) Note(*owners, st, above, where);
}

// The current directory's own parents, up to the root: whoever may write
// one of them may rename the current directory away.
void NoteUpward(int start, host::Owners& owners, const char* where) {
  int fd = RetryOnEintr([&] { return openat(start, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  struct stat below;
  if (fstat(start, &below) != 0) {
    CloseFd(fd);
    return;
  }
  char text[host::kPathMax];
  Copy(text, sizeof text, where);
  for (int level = 0; fd >= 0 && level < 4096; ++level) {
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_dev == below.st_dev && st.st_ino == below.st_ino)) break;
    char* slash = std::strrchr(text, '/');
    if (slash != nullptr) *(slash == text ? slash + 1 : slash) = '\0';
    Note(owners, st, true, text[0] == '\0' ? "/" : text);
    below = st;
    int up = RetryOnEintr([&] { return openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    CloseFd(fd);
    fd = up;
  }
  CloseFd(fd);
}

// Appends one name to a host path of the messages.
void Join(char (&text)[host::kPathMax], const char* name, size_t n) {
  size_t used = std::strlen(text);
  if (used > 0 && text[used - 1] != '/' && used + 1 < sizeof text) text[used++] = '/';
  if (used + n >= sizeof text) n = sizeof text - 1 - used;
  std::memcpy(text + used, name, n);
  text[used + n] = '\0';
}

void Parent(char (&text)[host::kPathMax]) {
  char* slash = std::strrchr(text, '/');
  if (slash == nullptr) {
    Copy(text, sizeof text, "..");
  } else {
    *(slash == text ? slash + 1 : slash) = '\0';
  }
}

// Opens the directory `path` names (O_PATH), from the root or the current
// directory, a name at a time; a symbolic link's target is walked in its
// place. Every directory passed is noted in `owners` (when given): those
// above as above, the last as the one that holds the board's files.
// The descriptor, or -1 with the host error in `error`.
int WalkToDirectory(const char* path, host::Owners* owners, int& error) {
  // The names still to walk: the path, with each link's target put in
  // front of what remains of it.
  static char rest[2 * host::kPathMax];
  char walked[host::kPathMax] = {};
  Copy(rest, sizeof rest, path);
  size_t at = 0;
  int fd = -1;
  if (rest[0] == '/') {
    fd = RetryOnEintr([&] { return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    Copy(walked, sizeof walked, "/");
  } else {
    fd = RetryOnEintr([&] { return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd >= 0 && owners != nullptr) {
      char here[host::kPathMax];
      if (getcwd(here, sizeof here) == nullptr) Copy(here, sizeof here, ".");
      Copy(walked, sizeof walked, here);
      NoteUpward(fd, *owners, here);
    }
  }
  if (fd < 0) {
    error = errno;
    return -1;
  }
  int links = 0;
  for (;;) {
    while (rest[at] == '/') ++at;
    if (rest[at] == '\0') break;
    size_t end = at;
    while (rest[end] != '\0' && rest[end] != '/') ++end;
    char name[host::kPathMax];
    size_t n = end - at;
    if (n >= sizeof name) {
      error = ENAMETOOLONG;
      CloseFd(fd);
      return -1;
    }
    std::memcpy(name, rest + at, n);
    name[n] = '\0';
    at = end;
    if (std::strcmp(name, ".") == 0) continue;
    int next = RetryOnEintr([&] { return openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    struct stat st;
    if (next < 0 || fstat(next, &st) != 0) {
      error = errno;
      CloseFd(next);
      CloseFd(fd);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[host::kPathMax];
      ssize_t length = readlinkat(next, "", target, sizeof target - 1);
      CloseFd(next);
      if (++links > kMostLinks || length <= 0) {
        error = length < 0 ? errno : ELOOP;
        CloseFd(fd);
        return -1;
      }
      target[length] = '\0';
      // The target, then what remained after the link's name.
      char remaining[2 * host::kPathMax];
      Copy(remaining, sizeof remaining, rest + at);
      Copy(rest, sizeof rest, target);
      size_t used = std::strlen(rest);
      if (used + 1 < sizeof rest) rest[used++] = '/';
      Copy(rest + used, sizeof rest - used, remaining);
      at = 0;
      if (target[0] == '/') {
        NoteFd(owners, fd, true, walked);
        CloseFd(fd);
        fd = RetryOnEintr([&] { return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) {
          error = errno;
          return -1;
        }
        Copy(walked, sizeof walked, "/");
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = ENOTDIR;
      CloseFd(next);
      CloseFd(fd);
      return -1;
    }
    NoteFd(owners, fd, true, walked);
    CloseFd(fd);
    fd = next;
    if (std::strcmp(name, "..") == 0) {
      Parent(walked);
    } else {
      Join(walked, name, n);
    }
  }
  NoteFd(owners, fd, false, walked);
  return fd;
}

void Merge(host::Owners& into, const host::Owners& from) {
  if (into.Where[0] == '\0' && into.Who[0] == '\0') {
    Copy(into.Where, sizeof into.Where, from.Where);
    Copy(into.Who, sizeof into.Who, from.Who);
  }
  into.OthersMayWrite = into.OthersMayWrite || from.OthersMayWrite;
  int known = from.Count < host::kOwnersNoted ? from.Count : host::kOwnersNoted;
  for (int i = 0; i < known; ++i) {
    bool have = false;
    int mine = into.Count < host::kOwnersNoted ? into.Count : host::kOwnersNoted;
    for (int j = 0; j < mine; ++j) have = have || into.Uids[j] == from.Uids[i];
    if (have) continue;
    if (into.Count < host::kOwnersNoted) {
      into.Uids[into.Count] = from.Uids[i];
      into.Gids[into.Count] = from.Gids[i];
    }
    if (into.Count <= host::kOwnersNoted) ++into.Count;
  }
  if (from.Count > host::kOwnersNoted) into.Count = host::kOwnersNoted + 1;
}

// The directory part of a host path and its last name.
void Split(const char* path, char (&directory)[host::kPathMax], const char*& name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    directory[0] = '\0';
    name = path;
    return;
  }
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= sizeof directory) n = sizeof directory - 1;
  std::memcpy(directory, path, n);
  directory[n] = '\0';
  name = slash + 1;
}

void NoteEntry(const char* path, host::Owners& owners, int depth) {
  char directory[host::kPathMax];
  const char* name = nullptr;
  int dir = -1;
  bool mine = false;
  posixhost::Place place = posixhost::PlaceOf(path);
  if (place.Directory != AT_FDCWD) {
    Merge(owners, held.Owners);
    Copy(directory, sizeof directory, held.Text);
    dir = place.Directory;
    name = place.Name;
  } else {
    Split(path, directory, name);
    int error = 0;
    dir = WalkToDirectory(directory[0] == '\0' ? "." : directory, &owners, error);
    mine = true;
    if (dir < 0) return;
  }
  struct stat st;
  if (*name != '\0' && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char target[host::kPathMax];
      ssize_t length = readlinkat(dir, name, target, sizeof target - 1);
      if (length > 0 && depth < kMostLinks) {
        target[length] = '\0';
        char next[host::kPathMax];
        Copy(next, sizeof next, target[0] == '/' ? "" : directory);
        Join(next, target, std::strlen(target));
        NoteEntry(next, owners, depth + 1);
      }
    } else if (S_ISREG(st.st_mode)) {
      // Anything but a plain file is refused by its open, whoever owns it.
      Note(owners, st, false, path);
    }
  }
  if (mine) CloseFd(dir);
}

}  // namespace

namespace posixhost {

void NameOfUser(uid_t uid, char (&name)[64]) {
  char buffer[4096];
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    std::snprintf(name, sizeof name, "%s", found->pw_name);
  } else {
    std::snprintf(name, sizeof name, "uid %u", static_cast<unsigned>(uid));
  }
}

bool LowestMatch(int listing, const char* component, size_t n, char (&best)[256]) {
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    CloseFd(listing);
    return false;
  }
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = name[i] != '\0' && Lower(name[i]) == Lower(component[i]);
    if (!same || name[n] != '\0') continue;
    if (!found || std::strcmp(name, best) < 0) {
      Copy(best, sizeof best, name);
      found = true;
    }
  }
  closedir(dir);
  return found;
}

Place PlaceOf(const char* path) {
  Place place{AT_FDCWD, path};
  if (held.Fd < 0 || std::strncmp(path, held.Prefix, held.PrefixLength) != 0) return place;
  const char* name = path + held.PrefixLength;
  if (*name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return place;
  return Place{held.Fd, name};
}

int HeldDirectoryFd() { return held.Fd; }

bool IsHeldDirectory(const char* path) {
  if (held.Fd < 0) return false;
  return std::strcmp(path, held.Text[0] == '\0' ? "." : held.Text) == 0 ||
         (held.Text[0] == '\0' && path[0] == '\0');
}

bool ResolveInHeldDirectory(const char* dosName, host::Path& out, DosCode& code) {
  if (held.Fd < 0) return false;
  size_t n = DosDirectoryLength(dosName);
  if (n != std::strlen(held.Dos) || std::strncmp(dosName, held.Dos, n) != 0) return false;
  const char* last = dosName + n;
  size_t length = std::strlen(last);
  code = DosOk;
  if (held.PrefixLength + length >= sizeof out.Text || std::strchr(last, '\\') != nullptr ||
      std::strchr(last, '/') != nullptr)
    return false;
  std::memcpy(out.Text, held.Prefix, held.PrefixLength);
  char* name = out.Text + held.PrefixLength;
  std::memcpy(name, last, length + 1);
  if (length == 0) return true;
  struct stat st;
  if (fstatat(held.Fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
  // No entry of exactly that name: the lowest in byte order of those that
  // match it ignoring ASCII case, as for every other DOS name.
  int listing = RetryOnEintr([&] { return openat(held.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing < 0) return true;
  char best[256] = {};
  if (LowestMatch(listing, last, length, best)) {
    size_t b = std::strlen(best);
    if (held.PrefixLength + b < sizeof out.Text) std::memcpy(name, best, b + 1);
  }
  return true;
}

}  // namespace posixhost

DosCode host::HoldDosDirectory(const char* dosDirectory, Path& hostDirectory) {
  ReleaseHeldDirectory();
  // The directory's host text is what every name of it resolves to, less
  // the name: resolved once, here, as any other DOS name.
  char probe[kDosNameMax + 2];
  Copy(probe, sizeof probe - 1, dosDirectory);
  std::strcat(probe, "X");
  Path resolved;
  DosCode code = ResolveDosPath(probe, resolved);
  if (code != DosOk) return code;
  char* slash = std::strrchr(resolved.Text, '/');
  if (slash == nullptr) {
    hostDirectory.Text[0] = '\0';
  } else if (slash == resolved.Text) {
    Copy(hostDirectory.Text, sizeof hostDirectory.Text, "/");
  } else {
    *slash = '\0';
    Copy(hostDirectory.Text, sizeof hostDirectory.Text, resolved.Text);
  }
  held.Owners = Owners();
  int error = 0;
  int fd = WalkToDirectory(hostDirectory.Text[0] == '\0' ? "." : hostDirectory.Text, &held.Owners, error);
  if (fd < 0) return DosErrorFromErrno(error, PosixCallDirectory);
  // Open for reading where this user may: the directory is listed for
  // names in any case and synced for the entry of a new file.
  int readable = RetryOnEintr([&] { return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (readable >= 0) {
    close(fd);
    fd = readable;
  }
  held.Fd = fd;
  Copy(held.Dos, sizeof held.Dos, dosDirectory);
  Copy(held.Text, sizeof held.Text, hostDirectory.Text);
  if (held.Text[0] == '\0') {
    held.Prefix[0] = '\0';
  } else if (std::strcmp(held.Text, "/") == 0) {
    Copy(held.Prefix, sizeof held.Prefix, "/");
  } else {
    Copy(held.Prefix, sizeof held.Prefix - 1, held.Text);
    std::strcat(held.Prefix, "/");
  }
  held.PrefixLength = std::strlen(held.Prefix);
  return DosOk;
}

void host::ReleaseHeldDirectory() {
  CloseFd(held.Fd);
  held = Held();
}

void host::NoteOwners(const char* path, Owners& owners) { NoteEntry(path, owners, 0); }
