// The board's data directory on Windows (platform/host.h
// HoldDosDirectory). DOS names are the system's own here, and the system
// has no call that opens a name relative to an open directory for the
// program's other calls to share; each name is looked up anew when it is
// opened. What the hold gives is the directory's host text, which is the
// DOS directory as it stands.
#include <cstring>

#include "platform/host.h"

DosCode host::HoldDosDirectory(const char* dosDirectory, Path& hostDirectory) {
  size_t n = std::strlen(dosDirectory);
  if (n >= sizeof hostDirectory.Text) return DosPathNotFound;
  std::memcpy(hostDirectory.Text, dosDirectory, n + 1);
  return DosOk;
}

void host::ReleaseHeldDirectory() {}
