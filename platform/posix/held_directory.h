// The board's data directory held open for the run, and the walk that
// opens a host path one name at a time (platform/host.h HoldDosDirectory,
// NoteOwners). For the POSIX host's own files only.
#pragma once
#include <sys/types.h>

#include "platform/host.h"

namespace posixhost {

// Where a call on a host path starts: the held directory and the one name
// in it, when the path is the held directory's text, a separator and one
// name; otherwise AT_FDCWD and the path as it is.
struct Place {
  int Directory;
  const char* Name;
};
Place PlaceOf(const char* path);

// The held directory's descriptor (open for reading, so that it can be
// listed and synced), or -1 when none is held.
int HeldDirectoryFd();
// True when `path` names the held directory itself.
bool IsHeldDirectory(const char* path);

// A DOS name in the held DOS directory, looked up in the open directory:
// the held directory's host path and the last name as DOS finds it (the
// name as written when such an entry exists, else the lowest in byte
// order of those that match it ignoring ASCII case, else as written).
// False, nothing done, for a name in any other directory.
bool ResolveInHeldDirectory(const char* dosName, host::Path& out, DosCode& code);

// The lowest in byte order of the entries of the open directory `listing`
// (read access; closed here) whose names equal the n characters of
// `component` ignoring ASCII case, whole names only. False when none does.
bool LowestMatch(int listing, const char* component, size_t n, char (&best)[256]);

// The user's login name, or "uid N" where the system knows none.
void NameOfUser(uid_t uid, char (&name)[64]);

}  // namespace posixhost
