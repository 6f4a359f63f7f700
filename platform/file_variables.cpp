// DOS file variables as the run-time library of a DOS program keeps them:
// the process-wide open mode, binding a name, and the name as bound. Pure
// bookkeeping, the same on every host; the host's own work is behind the
// Dos* services of dos.h.
#include <cstring>

#include "platform/dos.h"

uint8_t FileMode = 2;

void AssignFile(DosFile& f, const char* zeroTerminated) {
  size_t n = std::strlen(zeroTerminated);
  if (n > kDosNameMax) n = kDosNameMax;
  std::memcpy(f.Name, zeroTerminated, n);
  f.Name[n] = '\0';
  f.Handle = -1;
  f.Open = false;
  f.Position = 0;
}

void AssignFile(DosFile& f, const PString& name) {
  // Stops at a NUL inside the text: DOS ends a name there.
  size_t n = 0;
  while (n < name.Length && n < kDosNameMax && name.Chars[n] != '\0') ++n;
  std::memcpy(f.Name, name.Chars, n);
  f.Name[n] = '\0';
  f.Handle = -1;
  f.Open = false;
  f.Position = 0;
}

// The variable keeps its own position; the next transfer starts there, so
// positioning is no host call on any host.
DosCode DosSeek(DosFile& f, uint32_t record) {
  if (!f.Open) return DosFileNotOpen;
  f.Position = record;
  return DosOk;
}

PString FileNameText(const DosFile& v) {
  PString name;
  size_t n = 0;
  while (n < kDosNameMax && v.Name[n] != '\0') ++n;
  PAssign(name, v.Name, n);
  return name;
}
