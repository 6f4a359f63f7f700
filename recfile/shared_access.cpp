// Shared file access: the nested region lock on a record file's header,
// transfers that wait out other nodes' locks, the stale-size repair, the
// commit, and the report lines, some of which end the program.
#include <cstdio>

#include "multitask/multitask.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/reasons.h"
#include "platform/runtime.h"
#include "recfile/recfile.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceSharedAccess;

DosVersionValue DosVersion;
bool MultinodeMode = false;

namespace {

// The lock region is the whole header, from offset 0.
constexpr int kLockAttempts = 46;
constexpr int kTransferRetries = 120;  // 121 attempts in all

bool RetryableCode(DosCode code) { return code == DosAccessDenied || code == DosLockViolation; }

// DOS get version (30h): AL major, AH minor (in hundredths).
void ReadDosVersion() {
  Registers r;
  r.AX = 0x3000;
  Intr(kDosInterrupt, r);
  DosVersion.Major = LowByte(r.AX);
  DosVersion.Minor = HighByte(r.AX);
}

bool DosVersionAtLeast330() {
  return DosVersion.Major > 3 || (DosVersion.Major == 3 && DosVersion.Minor >= 30);
}

// Lock error 1 (no file sharing loaded), 6 or 36: an empty line, the
// message, exit code 2. Any other code returns, to be waited out.
void CheckShareFatal(const DosFile& v, DosCode code) {
  const char* message = nullptr;
  const char* cause = nullptr;
  switch (code) {
    case DosInvalidFunction:
      message = "Share not detected.  Load SHARE.EXE or equivalent.";
      cause = "its file system keeps no region locks, which a multinode board needs (a network share mounted "
              "without locking, say)";
      break;
    case DosInvalidHandle:
      message = "Invalid file handle";
      cause = "the file's handle was refused by the system";
      break;
    case DosSharingBufferOverflow:
      message = "SHARE buffer overflow";
      cause = "the system holds too many locks";
      break;
    default: return;
  }
  NoteFileText(v.Name, cause);
  ConsoleLineChecked("");
  FatalReport(message, kFatalExitCode);
}

[[noreturn]] void RequireDos330() {
  NoteReason("a multinode board needs DOS 3.3 or later");
  FatalReport("DOS 3.3 or higher is required for running multinode systems.", kFatalExitCode);
}

// After about two seconds of a wait (four refusals of 9 ticks each) an
// operator at a terminal is told what the run waits for.
constexpr int kRefusalsBeforeNotice = 4;

// Each refusal, the last one too, is followed by a wait of 9 ticks, so a
// lock that stays refused delays the caller about 23 seconds in all.
DosCode RegionLock(uint8_t subFunction, const DosFile& v, uint32_t offset, uint32_t length) {
  if (!MultinodeMode) return DosOk;
  if (!DosVersionAtLeast330()) RequireDos330();
  DosCode code;
  int attempts = 0;
  do {
    code = DosLockRegion(v.Handle, subFunction, offset, length);
    if (code != DosOk) {
      CheckShareFatal(v, code);
      if (attempts + 1 == kRefusalsBeforeNotice) {
        char what[160];
        std::snprintf(what, sizeof what, "another node holds %s locked; waiting up to %d seconds more",
                      offset == 0 ? "its header" : "the record the run needs",
                      (kLockAttempts - kRefusalsBeforeNotice) / 2);
        ConsoleFlush();  // the run's lines so far come before the notice
        WaitNotice(v.Name, what);
      }
      DelayTicks(kRetryWaitTicks);
      ++attempts;
    }
  } while (code != DosOk && attempts < kLockAttempts);
  return code;
}

// The same notice for a transfer over another node's lock, which is
// retried for about a minute.
void NoteTransferWait(const DosFile& v, int retries) {
  if (retries + 1 != kRefusalsBeforeNotice) return;
  ConsoleFlush();
  WaitNotice(v.Name, "another node holds a lock over the bytes the run reads or writes; waiting up to a minute more");
}

}  // namespace

void InitRecordFiles() {
  ReadDosVersion();
  MultinodeMode = false;
}

bool LockFile(RecordFile& f) {
  if (f.LockDepth > 0) {
    ++f.LockDepth;
    return true;
  }
  DosCode code = RegionLock(0, f.File, 0, kHeaderSize);
  if (code != DosOk) {
    ReportIoError(f.File, IoLock, code);
    return false;
  }
  f.LockDepth = 1;
  return true;
}

void UnlockFile(RecordFile& f) {
  if (f.LockDepth <= 0) return;
  --f.LockDepth;
  if (f.LockDepth > 0) return;
  DosCode code = RegionLock(1, f.File, 0, kHeaderSize);
  if (code != DosOk) ReportIoError(f.File, IoUnlock, code);
}

// The resynchronisation's extra attempt is outside the retry count.
void ReadBlock(DosFile& v, void* destination, int32_t offset, uint16_t count) {
  int retries = 0;
  bool first = true;
  bool again;
  DosCode code;
  do {
    again = false;
    code = DosSeek(v, static_cast<uint32_t>(offset));
    if (code == DosOk) code = DosBlockRead(v, destination, count);
    if (code == DosReadShort && first) {
      ResyncSize(v);
      again = true;
    }
    if (RetryableCode(code)) {
      NoteTransferWait(v, retries);
      DelayTicks(kRetryWaitTicks);
      ++retries;
    }
    first = false;
  } while (again || (RetryableCode(code) && retries <= kTransferRetries));
  if (code != DosOk) ReportIoError(v, IoRead, code);
}

void WriteBlock(DosFile& v, const void* source, int32_t offset, uint16_t count) {
  int retries = 0;
  DosCode code;
  do {
    code = DosSeek(v, static_cast<uint32_t>(offset));
    if (code == DosOk) code = DosBlockWrite(v, source, count);
    if (RetryableCode(code)) {
      NoteTransferWait(v, retries);
      DelayTicks(kRetryWaitTicks);
      ++retries;
    }
  } while (RetryableCode(code) && retries <= kTransferRetries);
  if (code != DosOk) ReportIoError(v, IoWrite, code);
}

// A tail beyond one 16-bit transfer is copied in pieces rather than cut.
// A run whose opens may only read (a dry run) writes nothing, not even
// bytes the file holds already: a read that stays short is reported as
// any other.
void ResyncSize(DosFile& v) {
  if ((FileMode & 0x07) == 0) return;
  int32_t oldSize = 0;
  RUNTIME_CHECK(DosFileSize(v, oldSize));
  DosFile w;
  AssignFile(w, FileNameText(v));
  if (DosReset(w, 1) != DosOk) return;
  // The name may lead to another file by now (renamed over v's): its
  // bytes are not v's to take.
  if (!DosSameFile(v, w)) {
    RUNTIME_CHECK(DosClose(w));
    return;
  }
  int32_t newSize = 0;
  RUNTIME_CHECK(DosFileSize(w, newSize));
  if (newSize > oldSize) {
    int64_t remaining = static_cast<int64_t>(newSize) - oldSize;
    uint16_t piece = remaining > kMaxTransfer ? kMaxTransfer : static_cast<uint16_t>(remaining);
    uint8_t* buffer = static_cast<uint8_t*>(GetMem(piece));
    int32_t at = oldSize;
    while (remaining > 0) {
      uint16_t n = remaining > piece ? piece : static_cast<uint16_t>(remaining);
      ReadBlock(w, buffer, at, n);
      WriteBlock(v, buffer, at, n);
      at += n;
      remaining -= n;
    }
    FreeMem(buffer);
  }
  RUNTIME_CHECK(DosClose(w));
}

// Before DOS 3.30 there is no commit call; closing a duplicate handle
// writes the buffers and the directory entry just the same. A commit that
// fails is the failure of the writes it was to make durable: dropped, a
// run would report success over an index the disk never held.
void CommitFile(RecordFile& f) {
  DosCode code = DosOk;
  if (DosVersionAtLeast330()) {
    code = DosCommit(f.File.Handle);
  } else {
    int32_t copy = -1;
    code = DosDuplicateHandle(f.File.Handle, copy);
    if (code == DosOk) code = DosCloseHandle(copy);
  }
  if (code != DosOk) ReportIoError(f.File, IoWrite, code);
}

void ReportIoError(const DosFile& v, IoOperation operation, DosCode code) {
  static const char* const kWords[] = {"LOCK", "UNLOCK", "READ", "WRITE"};
  static const FileUse kUses[] = {FileUse::Lock, FileUse::Lock, FileUse::Read, FileUse::Write};
  NoteFileReason(v.Name, kUses[operation], code);
  PString line;
  PAssign(line, kWords[operation]);
  PAppend(line, " Error ");
  PAppendNumber(line, code);
  PAppend(line, " on file ");
  PAppend(line, FileNameText(v));
  if (operation == IoRead || operation == IoWrite) ReportFileStop(v, line);
  ConsoleLineChecked(line);
}

namespace {

// The name of the file whose report is ending the program; empty before.
PString stoppedOn;

}  // namespace

void ReportFileStop(const DosFile& v, const PString& line) {
  stoppedOn = FileNameText(v);
  FatalReport(line, kFatalExitCode);
}

bool StoppedOn(const DosFile& v) {
  PString name = FileNameText(v);
  if (stoppedOn.Length == 0 || name.Length != stoppedOn.Length) return false;
  for (uint8_t i = 0; i < name.Length; ++i)
    if (name.Chars[i] != stoppedOn.Chars[i]) return false;
  return true;
}

bool LockRecordRegion(RecordFile& f, int32_t offset, uint16_t length) {
  DosCode code = RegionLock(0, f.File, static_cast<uint32_t>(offset), length);
  if (code == DosOk) return true;
  ReportIoError(f.File, IoLock, code);
  return false;
}

void UnlockRecordRegion(RecordFile& f, int32_t offset, uint16_t length) {
  DosCode code = RegionLock(1, f.File, static_cast<uint32_t>(offset), length);
  if (code != DosOk) ReportIoError(f.File, IoUnlock, code);
}

