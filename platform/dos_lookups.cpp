// The DOS services that look things up or hold what the run names (a
// directory search, the environment, the run guard, the held directory,
// the account of the file a name leads to, the scratch file the create
// keeps the old index in): the file services' answers, for the real
// program and the simulated platform alike.
#include "platform/dos.h"
#include "platform/file_services.h"
#include "platform/host.h"

DosCode DosFindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found) {
  return files::FindFirst(path, attrMask, found);
}
void DosGetEnv(const char* name, PString& value) { files::GetEnv(name, value); }
DosCode DosHoldRunGuard(const char* dosName) { return files::HoldRunGuard(dosName); }
bool DosRunGuardHeld() { return files::RunGuardHeld(); }
bool DosSameFile(const DosFile& a, const DosFile& b) { return files::SameFile(a, b); }
DosCode DosChangeStamp(const DosFile& f, uint64_t& stamp) { return files::ChangeStamp(f, stamp); }
bool DosNameLeadsTo(const DosFile& f) { return files::NameLeadsTo(f); }
Refusal DosLastRefusal() { return files::LastRefusal(); }
DosCode DosHoldDataDirectory(const char* const* dosNames, int count) {
  return files::HoldDataDirectory(dosNames, count);
}
const char* DosRightsAccount() { return files::RightsAccount(); }
bool DosDriveLettersMapped() { return host::kMapsDriveLetters; }
DosCode DosOpenScratch(DosFile& f) { return files::OpenScratch(f); }
