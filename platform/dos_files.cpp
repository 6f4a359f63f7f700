// The DOS file services of the real program: the host does them all, on
// whichever host the program was built for (platform/hostfs.h).
#include "platform/dos.h"
#include "platform/hostfs.h"

// Binds the DOS-shaped calls to namespace hostfs, handing arguments and result codes through
// untouched. It defines the same functions as platform/dos_calls.cpp, so a program can link only
// one of the two.
DosCode DosReset(DosFile& f, uint16_t recSize) { return hostfs::Reset(f, recSize); }
DosCode DosRewrite(DosFile& f, uint16_t recSize) { return hostfs::Rewrite(f, recSize); }
// The references go on as addresses, so neither pointer is null here, while DosRewrite leaves both
// to their defaults.
DosCode DosRewriteKeeping(DosFile& f, uint16_t recSize, DosFile& kept, KeptOld& outcome) {
  return hostfs::Rewrite(f, recSize, &kept, &outcome);
}
DosCode DosClose(DosFile& f) { return hostfs::Close(f); }
DosCode DosBlockRead(DosFile& f, void* buffer, uint16_t count) { return hostfs::BlockRead(f, buffer, count); }
// `count` is in records, not bytes: 512 records of 128 bytes make 65536 bytes, more than 16 bits
// hold.
DosCode DosBlockWrite(DosFile& f, const void* buffer, uint16_t count) {
  return hostfs::BlockWrite(f, buffer, count);
}
DosCode DosFileSize(DosFile& f, int32_t& records) { return hostfs::FileSize(f, records); }
DosCode DosTruncate(DosFile& f) { return hostfs::Truncate(f); }
DosCode DosLockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length) {
  return hostfs::LockRegion(handle, subFunction, offset, length);
}
DosCode DosCommit(int32_t handle) { return hostfs::Commit(handle); }
DosCode DosDuplicateHandle(int32_t handle, int32_t& copy) { return hostfs::DuplicateHandle(handle, copy); }
// Takes the bare number, so a DosFile holding that handle still says Open afterwards; a variable
// is closed with DosClose.
DosCode DosCloseHandle(int32_t handle) { return hostfs::CloseHandle(handle); }
DosCode DosFindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found) {
  return hostfs::FindFirst(path, attrMask, found);
}
void DosGetEnv(const char* name, PString& value) { hostfs::GetEnv(name, value); }
DosCode DosHoldRunGuard(const char* dosName) { return hostfs::HoldRunGuard(dosName); }
bool DosRunGuardHeld() { return hostfs::RunGuardHeld(); }
bool DosSameFile(const DosFile& a, const DosFile& b) { return hostfs::SameFile(a, b); }
bool DosNameLeadsTo(const DosFile& f) { return hostfs::NameLeadsTo(f); }
// Closing `f` discards the file, so what it keeps must be read back before DosClose.
DosCode DosOpenScratch(DosFile& f) { return hostfs::OpenScratch(f); }
