// DOS names onto host paths.
//
// DOS names are case-insensitive and the host's are not. Every node of a
// board must reach the same file for the same DOS name, whatever case the
// board's programs or the operator used, so a component that has no exact
// entry is matched ignoring ASCII case, and of several such entries the
// lowest in byte order wins (a rule that does not depend on the order in
// which the directory happens to list them). The drive's own directory,
// from DOSDRIVE_X, is a host path and is taken exactly as given.
#include "platform/byte_arguments.h"
#include "platform/dos_name_parts.h"
#include "platform/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/posix/errors.h"
#include "platform/posix/held_directory.h"

namespace {

// Appends n characters of text to out at *used; false when it does not fit.
bool Put(host::Path& out, size_t& used, const char* text, size_t n) {
  if (used + n >= sizeof out.Text) return false;
  std::memcpy(out.Text + used, text, n);
  used += n;
  out.Text[used] = '\0';
  return true;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The directory a drive letter is mapped to, or null. DOSDRIVE_C is the
// documented name; DOSDRIVE_c is accepted as well. An empty value is no
// mapping: it would silently turn C:\DATA into the host's /DATA.
const char* DriveDirectory(char letter) {
  char name[] = "DOSDRIVE_?";
  name[9] = Upper(letter);
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    name[9] = Lower(letter);
    value = std::getenv(name);
  }
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Splits the DOS name into the host prefix that is taken as is (the drive's
// directory, "/" or nothing) and the rest. Sets *rest to the first
// character after the prefix in dosName.
DosCode Prefix(const char* dosName, host::Path& out, size_t& used, const char*& rest) {
  used = 0;
  out.Text[0] = '\0';
  rest = dosName;
  if (IsLetter(dosName[0]) && dosName[1] == ':') {
    const char* dir = DriveDirectory(dosName[0]);
    if (dir == nullptr) return DosInvalidDrive;
    if (!Put(out, used, dir, std::strlen(dir))) return DosPathNotFound;
    rest = dosName + 2;
    while (*rest == '\\' || *rest == '/') ++rest;
    if (used == 0 || out.Text[used - 1] != '/') {
      if (!Put(out, used, "/", 1)) return DosPathNotFound;
    }
  } else if (dosName[0] == '\\' || dosName[0] == '/') {
    if (!Put(out, used, "/", 1)) return DosPathNotFound;
    while (*rest == '\\' || *rest == '/') ++rest;
  }
  return DosOk;
}

// Looks the component (n characters) up in the directory out.Text[0..used)
// (the working directory when used is 0). Appends the entry's name when one
// matches, exactly or ignoring case; returns false, appending nothing, when
// none does. errnoOut is the host error of the exact lookup.
bool AppendMatch(host::Path& out, size_t& used, const char* component, size_t n, int& errnoOut, bool& tooLong) {
  tooLong = false;
  errnoOut = 0;
  size_t mark = used;
  if (!Put(out, used, component, n)) {
    tooLong = true;
    return false;
  }
  struct stat st;
  if (lstat(out.Text, &st) == 0) return true;
  errnoOut = errno;
  used = mark;
  out.Text[used] = '\0';
  if (errnoOut != ENOENT) return false;

  int listing = open(used == 0 ? "." : out.Text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char best[256] = {};
  if (!posixhost::LowestMatch(listing, component, n, best)) return false;
  if (!Put(out, used, best, std::strlen(best))) {
    tooLong = true;
    return false;
  }
  return true;
}

}  // namespace

DosCode host::ResolveDosPath(const char* dosName, host::Path& out) {
  DosCode held = DosOk;
  if (posixhost::ResolveInHeldDirectory(dosName, out, held)) return held;
  size_t used = 0;
  const char* rest = nullptr;
  DosCode code = Prefix(dosName, out, used, rest);
  if (code != DosOk) return code;
  const char* p = rest;
  DosNamePart part;
  while (TakeDosNamePart(p, part)) {
    if (part.Length > 0) {
      int err = 0;
      bool tooLong = false;
      if (!AppendMatch(out, used, part.Text, part.Length, err, tooLong)) {
        if (tooLong) return DosPathNotFound;
        if (!part.Last) {
          // A directory on the way that is not there (or cannot be looked
          // at): the open's own error would only say "file not found".
          return DosErrorFromErrno(err == 0 ? ENOENT : err, PosixCallDirectory);
        }
        // The last name: kept as written, for a create to make it.
        if (!Put(out, used, part.Text, part.Length)) return DosPathNotFound;
      }
    }
    if (part.Separated && !Put(out, used, "/", 1)) return DosPathNotFound;
  }
  return DosOk;
}

const bool host::kMapsDriveLetters = true;
const char host::kPathSeparator = '/';

DosCode host::EnterDirectory(const char* path) {
  return chdir(path) == 0 ? DosOk : DosErrorFromErrno(errno, PosixCallDirectory);
}

// The host's names are bytes, and so are its arguments.
int host::CommandArgumentCount(int argc) { return argc; }

host::ArgumentText host::CommandArgument(int argc, char** argv, int index, host::Path& out) {
  return ByteArgument(argc, argv, index, out);
}
