// The DOS file services, the same on every host: what a file variable and
// a handle must be before the host is asked, which files an open or a
// create may reach, where a transfer lands and what a short one answers,
// the run guard and the identity pin. The host's own work is behind
// platform/host.h.
#include "platform/file_services.h"

#include <cstdarg>
#include <cstdio>

#include "platform/dos_name_parts.h"
#include "platform/host.h"

namespace files {
namespace {

// The record files count in signed 32 bits: a file of 2 GiB or more would
// have sizes and record numbers that wrap.
constexpr uint64_t kLargestFile = 0x7FFFFFFFu;  // 2^31 - 1 bytes
// DOS's answer to an open with an access code it does not know.
constexpr DosCode kInvalidAccessCode = 12;

uint64_t transferCalls = 0;
uint64_t directorySyncs = 0;

// Binds an open host handle to the file variable at position 0. A record
// size of 0 would make every transfer empty and every size a division by
// zero; DOS programs mean a byte.
void MarkOpen(DosFile& f, host::Handle h, uint16_t recSize) {
  f.Handle = h;
  f.Open = true;
  f.RecSize = recSize == 0 ? 1 : recSize;
  f.Position = 0;
}

// Reset and Rewrite of a variable that is still open close it first, as
// the run-time library of a DOS program does.
void CloseIfOpen(DosFile& f) {
  if (!f.Open) return;
  host::Close(f.Handle);
  f.Open = false;
  f.Handle = -1;
}

// ---- The run guard ------------------------------------------------------

// The run guard keeps two copies of the program off one board, single-node
// boards included, where the board's protocol takes no locks at all: two
// runs at once each cut ALIAS.SL2 under the other and purged aliases that
// their users rightly held. It is a lock on one byte of USER.SL2 at offset
// 2^32. DOS lock and transfer offsets are 32-bit, so no node of the board
// and no transfer of this program can ever reach that byte: the guard
// meets nothing but another copy's guard (on any host: the POSIX and the
// Windows program take the same byte). It is held through a handle of its
// own until the process ends, when the system releases it.

struct Guard {
  host::Handle Handle = -1;
  host::Identity Id;
  bool Locked = false;
};
Guard guard;

// The file the guard was taken on (USER.SL2): a create must never cut it,
// whatever name leads there.
bool IsGuardedFile(const host::Identity& id) { return guard.Handle >= 0 && id == guard.Id; }

// ---- The identity pin -----------------------------------------------------

// The file the last create checked and cut. The name of a file is the
// directory's, not the file's: anyone who may write the board directory
// can rename another file, or a link, over ALIAS.SL2 at any moment, and an
// open by name would then read and cut what it leads to. A file the create
// made anew also has a directory entry that no sync of the file itself
// makes durable: a power loss could leave the board without ALIAS.SL2
// after a run that reported success. DOS's commit writes the directory
// entry with the buffers; here the first commit of that file syncs its
// directory as well.
struct Pin {
  bool Set = false;
  char Name[kDosNameMax + 1] = {};
  host::Identity Id;
  bool EntryPending = false;
  host::Path Where;
  DosFile* Kept = nullptr;  // the bytes of the file as it was, for a cut to give back
  bool Copied = false;
};
Pin pin;

// DOS names compare ignoring ASCII case, and with either separator.
char Folded(char c) {
  if (c == '/') return '\\';
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Why the last open or create answered 5 by a rule of its own.
Refusal lastRefusal = Refusal::None;

bool IsPinnedName(const char* dosName) {
  if (!pin.Set) return false;
  size_t n = 0;
  for (; n < kDosNameMax && pin.Name[n] != '\0'; ++n)
    if (Folded(dosName[n]) != Folded(pin.Name[n])) return false;
  return dosName[n] == '\0';
}

void SetPin(const char* dosName, const host::Identity& id, bool entryPending, const host::Path& where) {
  size_t n = 0;
  for (; n < kDosNameMax && dosName[n] != '\0'; ++n) pin.Name[n] = dosName[n];
  pin.Name[n] = '\0';
  pin.Set = true;
  pin.Id = id;
  pin.EntryPending = entryPending;
  pin.Where = where;
}

// ---- The rights of a run as root -----------------------------------------

// A run as the system's superuser on a board that another user owns, or
// may write, would act with root's rights in that user's directories:
// whoever may rename a directory or a link on the way can point a create
// at any file of the system. Such a run takes the identity of the one
// user who owns what is not root's before it opens anything for writing,
// and does the rest of the job with that user's rights; where no one
// user can be named (several owners, or a group or everyone may write),
// or the identity cannot be taken, it refuses. Once it is taken there is
// no superuser left to check for.
char rightsAccount[kRightsAccountMax] = {};

// The account of a refusal, cut where it does not fit.
void Account(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(rightsAccount, sizeof rightsAccount, format, arguments);
  va_end(arguments);
}

DosCode RequireRights(const host::Owners& owners) {
  if (owners.Count == 0 && !owners.OthersMayWrite) return DosOk;
  if (owners.Count == 1) {
    char cause[128];
    if (host::TakeIdentity(owners.Uids[0], owners.Gids[0], cause) == DosOk) return DosOk;
    Account("%s belongs to %s, and a run as root could not take that user's identity: %s", owners.Where, owners.Who,
            cause);
    lastRefusal = Refusal::IdentityNotTaken;
    return DosAccessDenied;
  }
  if (owners.Count > 1) {
    Account("the board's files and directories belong to more than one user (%s belongs to %s), so a run as root "
            "has no one user's identity to take", owners.Where, owners.Who);
  } else {
    Account("%s may be written by %s, and no user but root owns the board, so a run as root has no one user's "
            "identity to take", owners.Where, owners.Who);
  }
  lastRefusal = Refusal::NoSingleOwner;
  return DosAccessDenied;
}

// Before an open for writing or a create of `path`.
DosCode RequireRightsFor(const char* path) {
  if (!host::Superuser()) return DosOk;
  host::Owners owners;
  host::NoteOwners(path, owners);
  return RequireRights(owners);
}

// ---- The test seam of the create -----------------------------------------

void (*createStep)(CreateStep) = nullptr;

void Step(CreateStep step) {
  if (createStep != nullptr) createStep(step);
}

// The file open in `h`, just checked and about to be cut (or just cut),
// has no other name than `path`: one link, and the name leads to it. A
// second name linked in and removed again between two looks would pass
// each look on its own, so the inode's change time must agree across
// them: every link or unlink of the file changes it.
bool OnlyName(host::Handle h, const char* path, CreateStep first, CreateStep second) {
  host::Status before, named, after;
  if (host::StatusOf(h, before) != DosOk) return false;
  Step(first);
  if (host::StatusOfPath(path, false, named) != DosOk) return false;
  Step(second);
  if (host::StatusOf(h, after) != DosOk) return false;
  return before.Links == 1 && after.Links == 1 && before.ChangeTime == after.ChangeTime && named.Regular &&
         !named.Link && named.Id == before.Id && after.Id == before.Id;
}

// ---- Transfers -------------------------------------------------------------

DosCode Transfer(DosFile& f, uint8_t* data, uint16_t count, bool write) {
  if (!f.Open) return DosFileNotOpen;
  uint64_t length = static_cast<uint64_t>(count) * f.RecSize;
  if (length == 0) return DosOk;
  // DOS positions are the unsigned 32 bits of CX:DX.
  uint64_t offset = static_cast<uint32_t>(f.Position * static_cast<uint32_t>(f.RecSize));
  // A write that would take the file to 2 GiB or more writes nothing and
  // is short.
  if (write && offset + length > kLargestFile) return DosWriteShort;
  if (host::TransferRefused(f.Handle, write, offset, length)) return DosLockViolation;
  // One host transfer, repeated only for what a partial one left; one that
  // moves nothing (the end of the file, a full disk) ends it short.
  uint64_t moved = 0;
  DosCode code = DosOk;
  while (moved < length) {
    ++transferCalls;
    uint64_t now = 0;
    code = host::MoveOnce(f.Handle, data + moved, offset + moved, length - moved, write, now);
    moved += now;
    if (code != DosOk || now == 0) break;
  }
  f.Position += static_cast<uint32_t>(moved / f.RecSize);
  if (code != DosOk) return code;
  if (moved < length) return write ? DosWriteShort : DosReadShort;
  return DosOk;
}

// The create's copy of what it is about to cut (DosRewriteKeeping): every
// byte of handle `from` onto the open scratch file `kept`, from its start.
// A record another program holds locked is not read: then nothing is kept.
KeptOld KeepBeforeCut(host::Handle from, DosFile& kept) {
  if (!kept.Open) return KeptOld::NotCopied;
  int64_t size = 0;
  if (host::SizeOf(from, size) != DosOk || size < 0 || static_cast<uint64_t>(size) > kLargestFile)
    return KeptOld::NotCopied;
  constexpr uint64_t kPiece = 1 << 16;
  static uint8_t piece[kPiece];
  for (uint64_t at = 0; at < static_cast<uint64_t>(size);) {
    uint64_t want = static_cast<uint64_t>(size) - at < kPiece ? static_cast<uint64_t>(size) - at : kPiece;
    if (host::TransferRefused(from, false, at, want)) return KeptOld::NotCopied;
    for (uint64_t done = 0; done < want;) {
      uint64_t moved = 0;
      if (host::MoveOnce(from, piece + done, at + done, want - done, false, moved) != DosOk || moved == 0)
        return KeptOld::NotCopied;
      done += moved;
    }
    for (uint64_t done = 0; done < want;) {
      uint64_t moved = 0;
      if (host::MoveOnce(kept.Handle, piece + done, at + done, want - done, true, moved) != DosOk || moved == 0)
        return KeptOld::NotCopied;
      done += moved;
    }
    at += want;
  }
  return KeptOld::Copied;
}

// What KeepBeforeCut kept, written back over the file from its start.
bool PutKeptBack(host::Handle to, DosFile& kept) {
  int64_t size = 0;
  if (host::SizeOf(kept.Handle, size) != DosOk || size < 0) return false;
  constexpr uint64_t kPiece = 1 << 16;
  static uint8_t piece[kPiece];
  for (uint64_t at = 0; at < static_cast<uint64_t>(size);) {
    uint64_t want = static_cast<uint64_t>(size) - at < kPiece ? static_cast<uint64_t>(size) - at : kPiece;
    for (uint64_t done = 0; done < want;) {
      uint64_t moved = 0;
      if (host::MoveOnce(kept.Handle, piece + done, at + done, want - done, false, moved) != DosOk || moved == 0)
        return false;
      done += moved;
    }
    for (uint64_t done = 0; done < want;) {
      uint64_t moved = 0;
      if (host::MoveOnce(to, piece + done, at + done, want - done, true, moved) != DosOk || moved == 0) return false;
      done += moved;
    }
    at += want;
  }
  return host::Cut(to, static_cast<uint64_t>(size)) == DosOk && host::Flush(to) == DosOk;
}

// The access bits of FileMode (0 read, 1 write, 2 read and write); false
// for a code DOS does not know.
bool AccessOfFileMode(host::Access& access) {
  switch (FileMode & 0x07) {
    case 0: access = host::Access::Read; return true;
    case 1: access = host::Access::Write; return true;
    case 2: access = host::Access::ReadWrite; return true;
    default: return false;
  }
}

// Why an open or create refused what the name leads to, from what the
// host met there.
void NoteMet(const host::Status& met) {
  if (met.Kind == host::FileKind::Regular) return;
  lastRefusal = met.Kind == host::FileKind::Link ? Refusal::Link : Refusal::NotAFile;
}

}  // namespace

// Open existing (3Dh) in FileMode: access bits 0-2 (0 read, 1 write, 2 read
// and write); sharing bits 4-6 accepted and not enforced (every open is
// deny none, 0x42); bit 7 (not inherited) keeps the handle from children.
// What DOS would not open as a file (a directory), and a DOS read-only file
// opened for writing (root may write it on the host), answer 5. The name
// of the file the last create checked opens only that file, and never
// through a link.
DosCode Reset(DosFile& f, uint16_t recSize) {
  CloseIfOpen(f);
  lastRefusal = Refusal::None;
  host::Access access;
  if (!AccessOfFileMode(access)) return kInvalidAccessCode;
  host::Path path;
  DosCode code = host::ResolveDosPath(f.Name, path);
  if (code != DosOk) return code;
  if (access != host::Access::Read) {
    code = RequireRightsFor(path.Text);
    if (code != DosOk) return code;
  }
  bool pinned = IsPinnedName(f.Name);
  host::Handle h = -1;
  host::Status met;
  met.Kind = host::FileKind::Regular;
  code = host::Open(path.Text, access, (FileMode & 0x80) == 0, pinned, h, &met);
  if (code != DosOk) {
    NoteMet(met);
    if (pinned && code == DosAccessDenied && lastRefusal == Refusal::None) lastRefusal = Refusal::NotThePinnedFile;
    return code;
  }
  host::Status st;
  bool known = host::StatusOf(h, st) == DosOk;
  if (!known || !st.Openable) {
    lastRefusal = Refusal::NotAFile;
  } else if (access != host::Access::Read && (st.Attributes & kAttrReadOnly) != 0) {
    lastRefusal = Refusal::ReadOnly;
  } else if (pinned && (st.Link || !(st.Id == pin.Id))) {
    lastRefusal = Refusal::NotThePinnedFile;
  }
  if (lastRefusal != Refusal::None) {
    host::Close(h);
    return DosAccessDenied;
  }
  MarkOpen(f, h, recSize);
  return DosOk;
}

// Create or truncate (3Ch).
//
// A create cuts the file to nothing, so it must never reach a file that is
// also known under another name: a link named ALIAS.SL2 (dangling or not,
// pointing at USER.SL2 or anywhere else the run, often root from cron, can
// write), or a second hard link, would have the board's user file or a
// stranger's file wiped. The entry is opened without following a link and
// looked at through the opened handle, never beforehand, so nothing can
// be swapped in between the check and the cut: a link, anything but a
// plain file, a file with more than one hard link, a DOS read-only file
// that existed before, or the file the run guard holds (USER.SL2 itself)
// answers 5 and nothing is changed. Directories on the way may be links;
// only the last entry is held to this. (The file just made carries
// whatever the host gave a new file, and is ours to write.)
//
// Another node may hold the old file's header locked while it works in
// it; cutting the file under it would destroy its records. So the header
// is locked through the new handle first, and only a granted lock (or a
// file system without locks) lets the file be cut.
namespace {

// The cut of a file OpenForCut checked, under the header lock (taken here
// unless `locked` says the caller holds it): the file must have no other
// name right before the cut, and again right after it, or the bytes the
// cut took go back into it (where they were kept) and the answer is 5.
DosCode CheckedCut(host::Handle h, const char* path, DosFile* kept, bool copied) {
  if (!OnlyName(h, path, CreateStep::FileSeen, CreateStep::NameSeen)) {
    lastRefusal = Refusal::OtherNames;
    return DosAccessDenied;
  }
  DosCode cut = host::Cut(h, 0);
  if (cut != DosOk) return cut;
  Step(CreateStep::Cut);
  if (!OnlyName(h, path, CreateStep::FileSeenAfterCut, CreateStep::NameSeenAfterCut)) {
    if (copied && kept != nullptr) PutKeptBack(h, *kept);
    lastRefusal = Refusal::OtherNames;
    return DosAccessDenied;
  }
  return DosOk;
}

// The create's checks of the file open in `h`, through the handle: it is
// looked at (`st`), and the header lock taken (`locked`). Anything but a
// plain file, a link, a file of another name, a DOS read-only file that
// was there (readOnlyRefused: a dry run leaves what only refuses a write
// to the run itself), the guarded file, or another open's header lock:
// 5, lastRefusal set, the lock given back and `h` closed.
DosCode CheckBeforeCut(host::Handle h, const char* path, bool existed, bool readOnlyRefused, host::Status& st,
                       DosCode& locked) {
  if (host::StatusOf(h, st) != DosOk || !st.Regular) {
    lastRefusal = Refusal::NotAFile;
  } else if (st.Link) {
    lastRefusal = Refusal::Link;
  } else if (st.Links > 1) {
    lastRefusal = Refusal::OtherNames;
  } else if (readOnlyRefused && existed && (st.Attributes & kAttrReadOnly) != 0) {
    lastRefusal = Refusal::ReadOnly;
  } else if (IsGuardedFile(st.Id)) {
    lastRefusal = Refusal::GuardedFile;
  }
  if (lastRefusal != Refusal::None) {
    host::Close(h);
    return DosAccessDenied;
  }
  locked = host::Lock(h, true, 0, kHeaderSize);
  if (locked == DosLockViolation) {
    lastRefusal = Refusal::HeaderLocked;
    host::Close(h);
    return DosAccessDenied;
  }
  // The file opened may have been another's, linked in as the name just
  // for the open and unlinked again before the look above: it must have
  // no other name now.
  if (existed && !OnlyName(h, path, CreateStep::FileSeen, CreateStep::NameSeen)) {
    lastRefusal = Refusal::OtherNames;
    if (locked == DosOk) host::Lock(h, false, 0, kHeaderSize);
    host::Close(h);
    return DosAccessDenied;
  }
  return DosOk;
}

// The create's open and checks, up to the cut: the entry opened or made,
// every refusal looked for through the new handle, the header lock taken
// (`locked`), and, for a file that was there, its bytes kept. The handle
// open in `h` on DosOk; closed on any refusal.
DosCode OpenForCut(DosFile& f, host::Path& path, host::Handle& h, bool& existed, host::Status& st, DosCode& locked,
                   DosFile* kept, KeptOld& what) {
  CloseIfOpen(f);
  lastRefusal = Refusal::None;
  DosCode code = host::ResolveDosPath(f.Name, path);
  if (code != DosOk) return code;
  code = RequireRightsFor(path.Text);
  if (code != DosOk) return code;
  host::Status met;
  met.Kind = host::FileKind::Regular;
  code = host::OpenToCreate(path.Text, h, existed, &met);
  if (code != DosOk) {
    NoteMet(met);
    return code;
  }
  Step(CreateStep::Opened);
  code = CheckBeforeCut(h, path.Text, existed, true, st, locked);
  if (code != DosOk) return code;
  what = existed ? KeptOld::NotCopied : KeptOld::NewFile;
  if (kept != nullptr && existed) what = KeepBeforeCut(h, *kept);
  return DosOk;
}

// The file just opened for a create is the board's from here on: a new
// one owned like USER.SL2, the name pinned to it (Reset), the variable
// open on it.
void TakeCreated(DosFile& f, const host::Path& path, host::Handle h, bool existed, const host::Status& st,
                 uint16_t recSize, DosFile* kept, bool copied) {
  // A file the create made anew belongs to the board like USER.SL2 beside
  // it: a run as root (a sysop trying it by hand) must not leave an
  // ALIAS.SL2 that the board's own user can no longer create, and the
  // umask of a cron job must not decide who may read the index.
  if (!existed && guard.Handle >= 0) host::ShareOwnership(h, guard.Handle);
  SetPin(f.Name, st.Id, !existed, path);
  pin.Kept = kept;
  pin.Copied = copied;
  MarkOpen(f, h, recSize);
}

}  // namespace

DosCode Rewrite(DosFile& f, uint16_t recSize) {
  host::Path path;
  host::Handle h = -1;
  bool existed = false;
  host::Status st;
  DosCode locked = DosOk;
  KeptOld what = KeptOld::NotCopied;
  DosCode code = OpenForCut(f, path, h, existed, st, locked, nullptr, what);
  if (code != DosOk) return code;
  code = existed ? CheckedCut(h, path.Text, nullptr, false) : DosOk;
  if (locked == DosOk) host::Lock(h, false, 0, kHeaderSize);
  if (code != DosOk) {
    host::Close(h);
    return code;
  }
  TakeCreated(f, path, h, existed, st, recSize, nullptr, false);
  return DosOk;
}

DosCode OpenToReplace(DosFile& f, uint16_t recSize, DosFile* kept, KeptOld& outcome) {
  host::Path path;
  host::Handle h = -1;
  bool existed = false;
  host::Status st;
  DosCode locked = DosOk;
  outcome = KeptOld::NotCopied;
  DosCode code = OpenForCut(f, path, h, existed, st, locked, kept, outcome);
  if (code != DosOk) return code;
  if (locked == DosOk) host::Lock(h, false, 0, kHeaderSize);
  TakeCreated(f, path, h, existed, st, recSize, kept, outcome == KeptOld::Copied);
  return DosOk;
}

// The checks of OpenForCut, through a handle that may only read: what
// the name leads to looked at before anything is opened (a link, a
// directory, a FIFO or a device: 5), then the file (CheckBeforeCut). What
// would refuse only this user's write (a DOS read-only file, rights) is
// the real create's to find; nothing is made, cut, kept or owned.
DosCode OpenToReplaceReadOnly(DosFile& f, uint16_t recSize) {
  CloseIfOpen(f);
  lastRefusal = Refusal::None;
  host::Path path;
  DosCode code = host::ResolveDosPath(f.Name, path);
  if (code != DosOk) return code;
  host::Handle h = -1;
  host::Status met;
  met.Kind = host::FileKind::Regular;
  code = host::Open(path.Text, host::Access::Read, false, true, h, &met);
  if (code != DosOk) {
    NoteMet(met);
    return code;
  }
  host::Status st;
  DosCode locked = DosOk;
  code = CheckBeforeCut(h, path.Text, true, false, st, locked);
  if (code != DosOk) return code;
  if (locked == DosOk) host::Lock(h, false, 0, kHeaderSize);
  SetPin(f.Name, st.Id, false, path);
  MarkOpen(f, h, recSize);
  return DosOk;
}

DosCode CutToReplace(DosFile& f) {
  if (!f.Open) return DosFileNotOpen;
  if (!pin.Set || !IsPinnedName(f.Name)) return DosAccessDenied;
  lastRefusal = Refusal::None;
  DosCode code = CheckedCut(f.Handle, pin.Where.Text, pin.Kept, pin.Copied);
  f.Position = 0;
  return code;
}

DosCode Close(DosFile& f) {
  if (!f.Open) return DosFileNotOpen;
  DosCode code = host::Close(f.Handle);
  f.Open = false;
  f.Handle = -1;
  return code;
}

DosCode BlockRead(DosFile& f, void* buffer, uint16_t count) {
  return Transfer(f, static_cast<uint8_t*>(buffer), count, false);
}

DosCode BlockWrite(DosFile& f, const void* buffer, uint16_t count) {
  // The host's write only reads from the buffer.
  return Transfer(f, static_cast<uint8_t*>(const_cast<void*>(buffer)), count, true);
}

DosCode FileSize(DosFile& f, int32_t& records) {
  if (!f.Open) return DosFileNotOpen;
  int64_t bytes = 0;
  DosCode code = host::SizeOf(f.Handle, bytes);
  if (code != DosOk) return code;
  if (bytes < 0 || static_cast<uint64_t>(bytes) > kLargestFile) return DosGeneralFailure;
  records = static_cast<int32_t>(bytes / f.RecSize);
  return DosOk;
}

DosCode Truncate(DosFile& f) {
  if (!f.Open) return DosFileNotOpen;
  uint64_t at = static_cast<uint64_t>(f.Position) * f.RecSize;
  if (at > kLargestFile) return DosWriteShort;
  return host::Cut(f.Handle, at);
}

// 5Ch: sub-function 0 locks, 1 unlocks [offset, offset + length). A region
// of no bytes is nothing to lock (the POSIX host would read length 0 as
// "to the end of the file, however far it grows").
DosCode LockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length) {
  if (subFunction > 1) return DosInvalidFunction;
  if (handle < 0) return DosInvalidHandle;
  if (length == 0) return DosOk;
  return host::Lock(handle, subFunction == 0, offset, length);
}

// 68h: the buffers and, for the file the create made anew, once, its
// directory entry.
DosCode Commit(int32_t handle) {
  if (handle < 0) return DosInvalidHandle;
  DosCode code = host::Flush(handle);
  if (code != DosOk || !pin.EntryPending) return code;
  host::Status st;
  if (host::StatusOf(handle, st) != DosOk || !(st.Id == pin.Id)) return DosOk;
  code = host::SyncDirectoryOf(pin.Where.Text);
  if (code != DosOk) return code;
  pin.EntryPending = false;
  ++directorySyncs;
  return DosOk;
}

DosCode DuplicateHandle(int32_t handle, int32_t& copy) {
  if (handle < 0) return DosInvalidHandle;
  return host::Duplicate(handle, copy);
}

DosCode CloseHandle(int32_t handle) {
  if (handle < 0) return DosInvalidHandle;
  return host::Close(handle);
}

// Find first (4Eh) of one name. Only a plain file is ever found, so a
// directory or device of the same name never passes for the file searched
// for; a hidden or system file only when the mask asks for it, as DOS
// lists them; a read-only or archive file for any mask. The size is
// min(size, FFFFFFFFh), so a file of 4 GiB or more never passes for a
// small one.
DosCode FindFirst(const PString& path, uint8_t attrMask, DosSearchRec& found) {
  char name[256];
  size_t n = 0;
  while (n < path.Length && path.Chars[n] != '\0') {
    name[n] = path.Chars[n];
    ++n;
  }
  name[n] = '\0';
  host::Path hostPath;
  DosCode code = host::ResolveDosPath(name, hostPath);
  if (code == DosInvalidDrive) return DosNoMoreFiles;
  if (code != DosOk) return code;
  host::Status st;
  code = host::StatusOfPath(hostPath.Text, true, st);
  if (code == DosFileNotFound) return DosNoMoreFiles;
  if (code != DosOk) return code;
  if (!st.Regular) return DosNoMoreFiles;
  if ((st.Attributes & kAttrHidden) != 0 && (attrMask & kAttrHidden) == 0) return DosNoMoreFiles;
  if ((st.Attributes & kAttrSystem) != 0 && (attrMask & kAttrSystem) == 0) return DosNoMoreFiles;
  found.Attr = st.Attributes;
  found.Size = st.Size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(st.Size);
  return DosOk;
}

void GetEnv(const char* name, PString& value) { host::GetEnv(name, value); }

DosCode HoldRunGuard(const char* dosName) {
  // A second run in the same process (the fuzz harness) gives the first
  // one's guard up first: two opens of one process conflict too. A handle
  // that no longer reaches the guarded file was closed by its owner
  // meanwhile and is not ours to close. Nor does the first run's create
  // pin a name for the second.
  host::Status st;
  if (guard.Handle >= 0 && host::StatusOf(guard.Handle, st) == DosOk && IsGuardedFile(st.Id)) host::Close(guard.Handle);
  guard = Guard();
  pin = Pin();
  host::Path path;
  DosCode code = host::ResolveDosPath(dosName, path);
  if (code != DosOk) return code;
  // Opened as the run opens the file itself (FileMode): a dry run's guard
  // is a read-only open's, and needs no write access.
  host::Access access;
  if (!AccessOfFileMode(access)) return kInvalidAccessCode;
  if (access != host::Access::Read) {
    code = RequireRightsFor(path.Text);
    if (code != DosOk) return code;
  }
  host::Handle h = -1;
  code = host::Open(path.Text, access, false, false, h);
  if (code != DosOk) return code;
  if (host::StatusOf(h, st) != DosOk || !st.Regular) {
    host::Close(h);
    return DosAccessDenied;
  }
  // Only a held guard answers 33: an open that fails (5 for a file this
  // user may not write) is not another copy running.
  DosCode locked = host::Lock(h, true, kRunGuardOffset, kRunGuardLength);
  if (locked == DosLockViolation) {
    host::Close(h);
    return DosLockViolation;
  }
  // Granted, or a file system without locks: then there is no guard, but
  // the handle still names USER.SL2 for the create's refusal.
  guard.Handle = h;
  guard.Id = st.Id;
  guard.Locked = locked == DosOk;
  return DosOk;
}

bool RunGuardHeld() { return guard.Locked; }

DosCode ChangeStamp(const DosFile& f, uint64_t& stamp) {
  if (!f.Open) return DosFileNotOpen;
  host::Status st;
  DosCode code = host::StatusOf(f.Handle, st);
  if (code == DosOk) stamp = st.ChangeTime;
  return code;
}

bool SameFile(const DosFile& a, const DosFile& b) {
  host::Status sa, sb;
  return a.Open && b.Open && host::StatusOf(a.Handle, sa) == DosOk && host::StatusOf(b.Handle, sb) == DosOk &&
         sa.Id == sb.Id;
}

// The name looked at itself, not what a link under it leads to.
bool NameLeadsTo(const DosFile& f) {
  if (!f.Open) return false;
  host::Path path;
  host::Status named, open;
  if (host::ResolveDosPath(f.Name, path) != DosOk || host::StatusOfPath(path.Text, false, named) != DosOk ||
      host::StatusOf(f.Handle, open) != DosOk)
    return false;
  return named.Regular && !named.Link && named.Id == open.Id;
}

DosCode OpenScratch(DosFile& f) {
  CloseIfOpen(f);
  host::Handle h = -1;
  DosCode code = host::CreateScratch(h);
  if (code != DosOk) return code;
  MarkOpen(f, h, 1);
  return DosOk;
}

DosCode HoldDataDirectory(const char* const* dosNames, int count) {
  lastRefusal = Refusal::None;
  rightsAccount[0] = '\0';
  if (count < 1) return DosOk;
  char directory[kDosNameMax + 1];
  size_t n = DosDirectoryLength(dosNames[0]);
  if (n > kDosNameMax) n = kDosNameMax;
  for (size_t i = 0; i < n; ++i) directory[i] = dosNames[0][i];
  directory[n] = '\0';
  host::Path held;
  DosCode code = host::HoldDosDirectory(directory, held);
  if (code != DosOk || !host::Superuser()) return code;
  host::Owners owners;
  for (int i = 0; i < count; ++i) {
    host::Path path;
    if (host::ResolveDosPath(dosNames[i], path) == DosOk) host::NoteOwners(path.Text, owners);
  }
  return RequireRights(owners);
}

const char* RightsAccount() { return rightsAccount; }

void SetCreateStepForTesting(void (*step)(CreateStep)) { createStep = step; }

uint64_t TransferCalls() { return transferCalls; }
uint64_t DirectorySyncs() { return directorySyncs; }

Refusal LastRefusal() { return lastRefusal; }

}  // namespace files
