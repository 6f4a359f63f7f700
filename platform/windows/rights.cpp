// The rights of a run on Windows (platform/host.h): the program never
// takes another user's identity here. A board's files carry the access
// rules of their directories, and a run has the rights of whoever started
// it, administrator or not; there is no superuser whose run on another
// user's board this program would give up.
#include "platform/host.h"

bool host::Superuser() { return false; }

void host::NoteOwners(const char*, Owners&) {}

DosCode host::TakeIdentity(uint32_t, uint32_t, char (&cause)[128]) {
  const char text[] = "Windows has no such identity to take";
  static_assert(sizeof text <= sizeof cause, "the cause fits");
  for (size_t i = 0; i < sizeof text; ++i) cause[i] = text[i];
  return DosAccessDenied;
}
