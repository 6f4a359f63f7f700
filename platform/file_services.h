// The DOS file services as the DOS rules give them, over the host's bare
// operations (platform/host.h), the same on every host. The real
// program's Dos* functions (dos_calls.cpp) forward here one to one; the
// simulated platform forwards here unless a test has scripted another
// answer. What each does is the contract of its Dos* twin in
// platform/dos.h.
#pragma once
#include <cstdint>

#include "platform/dos.h"

namespace files {

DosCode Reset(DosFile& f, uint16_t recSize);
DosCode Rewrite(DosFile& f, uint16_t recSize);
// DosOpenToReplace's (kept null: nothing kept) and DosCutToReplace's.
DosCode OpenToReplace(DosFile& f, uint16_t recSize, DosFile* kept, KeptOld& outcome);
DosCode CutToReplace(DosFile& f);
DosCode OpenToReplaceReadOnly(DosFile& f, uint16_t recSize);
DosCode Close(DosFile& f);
DosCode BlockRead(DosFile& f, void* buffer, uint16_t count);
DosCode BlockWrite(DosFile& f, const void* buffer, uint16_t count);
DosCode FileSize(DosFile& f, int32_t& records);
DosCode Truncate(DosFile& f);
DosCode LockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length);
DosCode Commit(int32_t handle);
DosCode DuplicateHandle(int32_t handle, int32_t& copy);
DosCode CloseHandle(int32_t handle);
DosCode FindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found);
void GetEnv(const char* name, PString& value);
DosCode HoldRunGuard(const char* dosName);
bool RunGuardHeld();
bool SameFile(const DosFile& a, const DosFile& b);
DosCode ChangeStamp(const DosFile& f, uint64_t& stamp);
bool NameLeadsTo(const DosFile& f);
DosCode OpenScratch(DosFile& f);
Refusal LastRefusal();
DosCode HoldDataDirectory(const char* const* dosNames, int count);
// Why the rights of a run as root refused (IdentityNotTaken,
// NoSingleOwner): what belongs to whom; "" otherwise.
constexpr size_t kRightsAccountMax = 512;
const char* RightsAccount();

// For tests: the moments of a create at which another program may change
// the directory (link or unlink a name), each looked for by a check.
enum class CreateStep : uint8_t {
  Opened,            // the entry opened, nothing looked at yet
  FileSeen,          // before the cut: the open file looked at
  NameSeen,          // before the cut: the name looked at
  Cut,               // the file just cut
  FileSeenAfterCut,  // after the cut: the open file looked at
  NameSeenAfterCut,  // after the cut: the name looked at
};
// `step` runs at each of them (nullptr: none); the real program never sets it.
void SetCreateStepForTesting(void (*step)(CreateStep));

// For tests: the host transfers made so far (each call of the host's
// MoveOnce), and the directories synced for the entry of a new file.
uint64_t TransferCalls();
uint64_t DirectorySyncs();

}  // namespace files
