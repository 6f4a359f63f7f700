// The real host work behind the DOS file services of platform/dos.h. The
// host platform's Dos* functions forward here one to one; the simulated
// platform forwards here unless a test has scripted another answer.
#pragma once
#include <cstdint>

#include "platform/dos.h"

namespace hostfs {

uint16_t Reset(DosFile& f, uint16_t recSize);
uint16_t Rewrite(DosFile& f, uint16_t recSize);
uint16_t Close(DosFile& f);
uint16_t Seek(DosFile& f, uint32_t record);
uint16_t BlockRead(DosFile& f, void* buffer, uint16_t count);
uint16_t BlockWrite(DosFile& f, const void* buffer, uint16_t count);
uint16_t FileSize(DosFile& f, int32_t& records);
uint16_t Truncate(DosFile& f);
uint16_t LockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length);
uint16_t Commit(int32_t handle);
uint16_t DuplicateHandle(int32_t handle, int32_t& copy);
uint16_t CloseHandle(int32_t handle);
uint16_t FindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found);
void GetEnv(const char* name, PString& value);
uint16_t HoldRunGuard(const char* dosName);
bool RunGuardHeld();

// The SHARE rule before a transfer of length >= 1 bytes through descriptor
// fd: true when another open of the file holds a lock over the bytes (a
// write lock refuses a read, any lock a write). Its own piece of the
// platform: lock_probe.cpp, or the benchmark's variant without it.
bool LockedElsewhere(int fd, bool forWrite, uint64_t offset, uint64_t length);

// The number of pread/pwrite calls made so far, for tests that show which
// transfers reached the host.
uint64_t TransferCalls();

}  // namespace hostfs
