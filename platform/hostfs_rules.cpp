// The DOS rules of the file services, the same on every host: what a file
// variable and a handle must be before the host is asked, where a transfer
// lands, what a short one answers. The host's own work is behind
// hostfs_native.h.
#include "platform/hostfs.h"
#include "platform/hostfs_native.h"

namespace hostfs {

void MarkOpen(DosFile& f, int32_t handle, uint16_t recSize) {
  f.Handle = handle;
  f.Open = true;
  f.RecSize = recSize == 0 ? 1 : recSize;
  f.Position = 0;
}

void CloseIfOpen(DosFile& f) {
  if (f.Open) {
    native::Close(f.Handle);
    f.Open = false;
    f.Handle = -1;
  }
}

namespace {

char pinnedName[kDosNameMax + 1] = {};

// DOS names compare ignoring ASCII case, and with either separator.
char Folded(char c) {
  if (c == '/') return '\\';
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

void PinName(const char* dosName) {
  size_t n = 0;
  for (; n < kDosNameMax && dosName[n] != '\0'; ++n) pinnedName[n] = dosName[n];
  pinnedName[n] = '\0';
}

bool IsPinnedName(const char* dosName) {
  if (pinnedName[0] == '\0') return false;
  size_t n = 0;
  for (; n < kDosNameMax && pinnedName[n] != '\0'; ++n)
    if (Folded(dosName[n]) != Folded(pinnedName[n])) return false;
  return dosName[n] == '\0';
}

void KeepBeforeCut(int32_t from, DosFile& kept, KeptOld& outcome) {
  outcome = KeptOld::NotCopied;
  if (!kept.Open) return;
  int64_t size = 0;
  if (native::Size(from, size) != DosOk || size < 0 || static_cast<uint64_t>(size) > kLargestFile) return;
  constexpr uint64_t kPiece = 1 << 16;
  static uint8_t piece[kPiece];
  for (uint64_t at = 0; at < static_cast<uint64_t>(size);) {
    uint64_t want = static_cast<uint64_t>(size) - at < kPiece ? static_cast<uint64_t>(size) - at : kPiece;
    uint64_t read = 0, written = 0;
    if (native::Move(from, piece, at, want, false, read) != DosOk || read != want) return;
    if (native::Move(kept.Handle, piece, at, want, true, written) != DosOk || written != want) return;
    at += want;
  }
  outcome = KeptOld::Copied;
}

namespace {

DosCode Transfer(DosFile& f, uint8_t* data, uint16_t count, bool write) {
  if (!f.Open) return DosFileNotOpen;
  uint64_t length = static_cast<uint64_t>(count) * f.RecSize;
  if (length == 0) return DosOk;
  // DOS positions are the unsigned 32 bits of CX:DX.
  uint64_t offset = static_cast<uint32_t>(f.Position * static_cast<uint32_t>(f.RecSize));
  // A write that would take the file to 2 GiB or more writes nothing and
  // is short.
  if (write && offset + length > kLargestFile) return DosWriteShort;
  uint64_t moved = 0;
  DosCode code = native::Move(f.Handle, data, offset, length, write, moved);
  f.Position += static_cast<uint32_t>(moved / f.RecSize);
  if (code != DosOk) return code;
  if (moved < length) return write ? DosWriteShort : DosReadShort;
  return DosOk;
}

}  // namespace

DosCode Close(DosFile& f) {
  if (!f.Open) return DosFileNotOpen;
  DosCode code = native::Close(f.Handle);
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
  DosCode code = native::Size(f.Handle, bytes);
  if (code != DosOk) return code;
  if (bytes < 0 || static_cast<uint64_t>(bytes) > kLargestFile) return DosGeneralFailure;
  records = static_cast<int32_t>(bytes / f.RecSize);
  return DosOk;
}

DosCode Truncate(DosFile& f) {
  if (!f.Open) return DosFileNotOpen;
  uint64_t at = static_cast<uint64_t>(f.Position) * f.RecSize;
  if (at > kLargestFile) return DosWriteShort;
  return native::Cut(f.Handle, at);
}

// 5Ch: sub-function 0 locks, 1 unlocks [offset, offset + length). A region
// of no bytes is nothing to lock (the POSIX host would read length 0 as
// "to the end of the file, however far it grows").
DosCode LockRegion(int32_t handle, uint8_t subFunction, uint32_t offset, uint32_t length) {
  if (subFunction > 1) return DosInvalidFunction;
  if (handle < 0) return DosInvalidHandle;
  if (length == 0) return DosOk;
  return native::Lock(handle, subFunction == 0, offset, length);
}

DosCode Commit(int32_t handle) {
  if (handle < 0) return DosInvalidHandle;
  return native::Flush(handle);
}

DosCode DuplicateHandle(int32_t handle, int32_t& copy) {
  if (handle < 0) return DosInvalidHandle;
  return native::Duplicate(handle, copy);
}

DosCode CloseHandle(int32_t handle) {
  if (handle < 0) return DosInvalidHandle;
  return native::Close(handle);
}

}  // namespace hostfs
