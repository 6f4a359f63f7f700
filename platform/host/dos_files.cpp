// The DOS file services of the real program: the host does them all.
#include "platform/dos.h"
#include "platform/host/hostfs.h"

// Hands each DOS file call to the hostfs function of the matching name, arguments unchanged, and
// returns its answer as it is. State that outlives a call, such as the guarded file or the file
// last created, is kept behind hostfs.
uint16_t DosReset(DosFile& f, uint16_t recSize) { return hostfs::Reset(f, recSize); }
uint16_t DosRewrite(DosFile& f, uint16_t recSize) { return hostfs::Rewrite(f, recSize); }
uint16_t DosClose(DosFile& f) { return hostfs::Close(f); }
uint16_t DosSeek(DosFile& f, uint32_t record) { return hostfs::Seek(f, record); }
uint16_t DosBlockRead(DosFile& f, void* buffer, uint16_t count) { return hostfs::BlockRead(f, buffer, count); }
uint16_t DosBlockWrite(DosFile& f, const void* buffer, uint16_t count) {
  return hostfs::BlockWrite(f, buffer, count);
}
uint16_t DosFileSize(DosFile& f, int32_t& records) { return hostfs::FileSize(f, records); }
uint16_t DosTruncate(DosFile& f) { return hostfs::Truncate(f); }
uint16_t DosLockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length) {
  return hostfs::LockRegion(handle, subFunction, offset, length);
}
uint16_t DosCommit(int32_t handle) { return hostfs::Commit(handle); }
uint16_t DosDuplicateHandle(int32_t handle, int32_t& copy) { return hostfs::DuplicateHandle(handle, copy); }
uint16_t DosCloseHandle(int32_t handle) { return hostfs::CloseHandle(handle); }
// The mask does not narrow the search; a directory of that name answers DosNoMoreFiles, just as a
// missing file does.
uint16_t DosFindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found) {
  return hostfs::FindFirst(path, attrMask, found);
}
// An unset variable and one set to nothing both give an empty value.
void DosGetEnv(const char* name, PString& value) { hostfs::GetEnv(name, value); }
// DosOk alone does not prove a lock: a file system without locks also answers it, and only
// DosRunGuardHeld tells the two apart.
uint16_t DosHoldRunGuard(const char* dosName) { return hostfs::HoldRunGuard(dosName); }
bool DosRunGuardHeld() { return hostfs::RunGuardHeld(); }
