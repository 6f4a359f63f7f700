// The DOS file services of the real program that open, read, write, lock
// and close: the DOS rules of platform/file_services.h over the host the
// program was built for. The simulated platform of the tests has its own,
// which journal each call; the lookups beside them are dos_lookups.cpp.
#include "platform/dos.h"
#include "platform/file_services.h"
#include "platform/host.h"

DosCode DosReset(DosFile& f, uint16_t recSize) { return files::Reset(f, recSize); }
DosCode DosRewrite(DosFile& f, uint16_t recSize) { return files::Rewrite(f, recSize); }
DosCode DosOpenToReplace(DosFile& f, uint16_t recSize, DosFile* kept, KeptOld& outcome) {
  return files::OpenToReplace(f, recSize, kept, outcome);
}
DosCode DosCutToReplace(DosFile& f) { return files::CutToReplace(f); }
DosCode DosOpenToReplaceReadOnly(DosFile& f, uint16_t recSize) { return files::OpenToReplaceReadOnly(f, recSize); }
DosCode DosClose(DosFile& f) { return files::Close(f); }
DosCode DosBlockRead(DosFile& f, void* buffer, uint16_t count) { return files::BlockRead(f, buffer, count); }
DosCode DosBlockWrite(DosFile& f, const void* buffer, uint16_t count) {
  return files::BlockWrite(f, buffer, count);
}
DosCode DosFileSize(DosFile& f, int32_t& records) { return files::FileSize(f, records); }
DosCode DosTruncate(DosFile& f) { return files::Truncate(f); }
DosCode DosLockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length) {
  return files::LockRegion(handle, subFunction, offset, length);
}
DosCode DosCommit(int32_t handle) { return files::Commit(handle); }
DosCode DosDuplicateHandle(int32_t handle, int32_t& copy) { return files::DuplicateHandle(handle, copy); }
DosCode DosCloseHandle(int32_t handle) { return files::CloseHandle(handle); }
