// The real host work behind the DOS file services of platform/dos.h, the
// same set of operations on every host (platform/host for POSIX,
// platform/win32 for Windows). The host's Dos* functions (dos_files.cpp)
// forward here one to one; the simulated platform forwards here unless a
// test has scripted another answer.
#pragma once
#include <cstdint>

#include "platform/dos.h"

namespace hostfs {

DosCode Reset(DosFile& f, uint16_t recSize);
// kept and outcome: DosRewriteKeeping's; kept null for a plain create.
DosCode Rewrite(DosFile& f, uint16_t recSize, DosFile* kept = nullptr, KeptOld* outcome = nullptr);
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
bool NameLeadsTo(const DosFile& f);
DosCode OpenScratch(DosFile& f);

// The number of host read and write calls made so far, for tests that
// show which transfers reached the host.
uint64_t TransferCalls();
// The number of directories synced so far for the entry of a new file
// (the first commit after a create that made the file), for the tests.
uint64_t DirectorySyncs();

}  // namespace hostfs
