// Record file operations: open, create, close, count and address records,
// header and record transfers, and allocation from the free list.
#include "platform/bytes.h"
#include "platform/reasons.h"
#include "platform/runtime.h"
#include "recfile/recfile.h"

#include <cstdio>

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceRecordFile;

const RecordFile ClosedRecordFile = {};

namespace {

void EncodeHeader(const RecordFileHeader& h, uint8_t bytes[kHeaderSize]) {
  PutWord(bytes, kHeaderMark, h.Mark);
  PutWord(bytes, kHeaderRecordSize, h.RecordSize);
  PutInt32(bytes, kHeaderDataOffset, h.DataOffset);
  PutInt32(bytes, kHeaderFreeHead, h.FreeHead);
}

RecordFileHeader DecodeHeader(const uint8_t bytes[kHeaderSize]) {
  RecordFileHeader h;
  h.Mark = GetWord(bytes, kHeaderMark);
  h.RecordSize = GetWord(bytes, kHeaderRecordSize);
  h.DataOffset = GetInt32(bytes, kHeaderDataOffset);
  h.FreeHead = GetInt32(bytes, kHeaderFreeHead);
  return h;
}

// Records added whenever the free list runs out.
constexpr int32_t kGrowthBlock = 16;

void EncodePrefix(const RecordPrefix& p, uint8_t bytes[kPrefixSize]) {
  PutByte(bytes, kPrefixStatus, p.Status);
  PutByte(bytes, kPrefixReserved, p.Reserved);
  PutInt32(bytes, kPrefixNextFree, p.NextFree);
}

// Reads the header under the file's lock; false when the lock was refused
// (the LOCK line has been printed) and nothing was read.
bool ReadHeaderLocked(RecordFile& f, RecordFileHeader& destination) {
  if (!LockFile(f)) return false;
  uint8_t bytes[kHeaderSize];
  ReadBlock(f.File, bytes, 0, kHeaderSize);
  destination = DecodeHeader(bytes);
  UnlockFile(f);
  return true;
}

// Writes count bytes from a buffer that is all zeros, in transfers of at
// most 65,535 bytes, so a large header area is written whole.
void WriteZeros(RecordFile& f, int32_t offset, uint32_t count) {
  if (count == 0) return;
  uint32_t piece = count > kMaxTransfer ? kMaxTransfer : count;
  uint8_t* zeros = static_cast<uint8_t*>(GetMem(piece));
  for (uint32_t i = 0; i < piece; ++i) zeros[i] = 0;
  while (count > 0) {
    uint32_t n = count > piece ? piece : count;
    WriteBlock(f.File, zeros, offset, static_cast<uint16_t>(n));
    offset += static_cast<int32_t>(n);
    count -= n;
  }
  FreeMem(zeros);
}

// The new file's header, its zeroed header area and its first free
// records, written under the file's lock onto a file cut to nothing.
void BuildEmptyFile(RecordFile& f, uint32_t areaSize, int32_t initialFree) {
  f.Header.Mark = kNewFileMark;
  f.Header.RecordSize = f.RecordSize;
  f.Header.DataOffset = f.DataOffset;
  f.Header.FreeHead = 0;
  WriteHeader(f, f.Header);
  WriteZeros(f, kHeaderSize, areaSize);
  if (initialFree > 0) ExtendFile(f, initialFree);
  if (initialFree < 0) ExtendFile(f, kGrowthBlock);
}

// The preset header area's size; DataOffset becomes what follows it.
uint32_t TakeHeaderArea(RecordFile& f) {
  uint32_t areaSize = f.DataOffset > 0 ? static_cast<uint32_t>(f.DataOffset) : 0;
  f.DataOffset = static_cast<int32_t>(areaSize + kHeaderSize);
  return areaSize;
}

}  // namespace

// A file whose header cannot describe records is closed again at once,
// so nothing is ever read or written through it.
bool OpenRecordFile(RecordFile& f) {
  f.IsOpen = false;
  DosCode opened = DosReset(f.File, 1);
  if (opened != DosOk) {
    NoteFileReason(f.File.Name, FileUse::Open, opened);
    return false;
  }
  f.IsOpen = true;
  f.LockDepth = 0;
  bool usable = ReadHeaderLocked(f, f.Header);
  if (usable) {
    f.RecordSize = f.Header.RecordSize;
    f.DataOffset = f.Header.DataOffset;
    usable = f.RecordSize >= kPrefixSize && f.DataOffset >= static_cast<int32_t>(kHeaderSize);
    if (!usable) {
      char cause[200];
      std::snprintf(cause, sizeof cause,
                    "its header is not a record file's (record size %u, records from byte %ld); restore it from a "
                    "backup, and run aliasidx-check --board",
                    static_cast<unsigned>(f.RecordSize), static_cast<long>(f.DataOffset));
      NoteFileText(f.File.Name, cause);
    }
  }
  if (!usable) {
    CloseRecordFile(f);
    return false;
  }
  return true;
}

// N = 0 gives no free record: the free list then starts empty rather than
// naming a record that was never written.
namespace {

// replace: the create of a file the program replaces whole later
// (DosOpenToReplace): an existing file is kept as it is; only a file made
// anew is built.
bool Create(RecordFile& f, int32_t initialFree, bool replace, DosFile* kept, KeptOld* outcome) {
  f.IsOpen = false;
  // Every record carries the free-list prefix; a smaller one cannot.
  if (f.RecordSize < kPrefixSize) return false;
  KeptOld what = KeptOld::NewFile;
  DosCode created = replace ? DosOpenToReplace(f.File, 1, kept, what) : DosRewrite(f.File, 1);
  if (outcome != nullptr) *outcome = what;
  if (created != DosOk) {
    NoteFileReason(f.File.Name, FileUse::Create, created);
    return false;
  }
  uint32_t areaSize = TakeHeaderArea(f);
  f.IsOpen = true;
  f.LockDepth = 0;
  if (replace && what != KeptOld::NewFile) return true;
  // Two nodes creating the same file at once must not build into each
  // other's: the header lock is held for the whole build, and a file that
  // is no longer empty once the lock is held is another node's.
  int32_t size = 0;
  bool ours = LockFile(f);
  if (ours) RUNTIME_CHECK(DosFileSize(f.File, size));
  if (!ours || size != 0) {
    CloseRecordFile(f);
    return false;
  }
  BuildEmptyFile(f, areaSize, initialFree);
  UnlockFile(f);
  return true;
}

}  // namespace

bool CreateRecordFile(RecordFile& f, int32_t initialFree) { return Create(f, initialFree, false, nullptr, nullptr); }

bool OpenRecordFileToReplace(RecordFile& f, int32_t initialFree, DosFile* kept, KeptOld& outcome) {
  return Create(f, initialFree, true, kept, &outcome);
}

bool OpenRecordFileToReplaceReadOnly(RecordFile& f, bool& existed) {
  f.IsOpen = false;
  existed = false;
  DosCode opened = DosOpenToReplaceReadOnly(f.File, 1);
  if (opened == DosFileNotFound) return true;
  if (opened != DosOk) {
    NoteFileReason(f.File.Name, FileUse::Create, opened);
    return false;
  }
  existed = true;
  TakeHeaderArea(f);
  f.IsOpen = true;
  f.LockDepth = 0;
  return true;
}

void ClearRecordFile(RecordFile& f, int32_t initialFree) {
  uint32_t areaSize = TakeHeaderArea(f);
  RUNTIME_CHECK(DosSeek(f.File, 0));
  RUNTIME_CHECK(DosTruncate(f.File));
  BuildEmptyFile(f, areaSize, initialFree);
}

namespace {

// Releases a held lock however deep, then closes; the close's outcome.
DosCode Close(RecordFile& f) {
  if (!f.IsOpen) return DosOk;
  if (f.LockDepth > 0) {
    f.LockDepth = 1;
    UnlockFile(f);
  }
  DosCode code = DosClose(f.File);
  f.IsOpen = false;
  return code;
}

}  // namespace

void CloseRecordFile(RecordFile& f) { Close(f); }

void CloseWrittenFile(RecordFile& f) {
  DosCode code = Close(f);
  if (code != DosOk) ReportIoError(f.File, IoWrite, code);
}

int32_t RecordCount(RecordFile& f) {
  int32_t size = 0;
  RUNTIME_CHECK(DosFileSize(f.File, size));
  if (f.RecordSize == 0) return 0;
  return (size - f.DataOffset) / static_cast<int32_t>(f.RecordSize);
}

// Wraps as DOS would rather than overflowing.
int32_t RecordOffset(const RecordFile& f, RecordNumber n) {
  uint32_t at = (static_cast<uint32_t>(n) - 1u) * f.RecordSize + static_cast<uint32_t>(f.DataOffset);
  return static_cast<int32_t>(at);
}

void ReadRecord(RecordFile& f, RecordNumber n, void* buffer) {
  ReadBlock(f.File, buffer, RecordOffset(f, n), f.RecordSize);
}

void WriteRecord(RecordFile& f, RecordNumber n, const void* buffer) {
  WriteBlock(f.File, buffer, RecordOffset(f, n), f.RecordSize);
}

void ReadHeader(RecordFile& f, RecordFileHeader& destination) { ReadHeaderLocked(f, destination); }

void WriteHeader(RecordFile& f, RecordFileHeader h) {
  if (!LockFile(f)) return;
  uint8_t bytes[kHeaderSize];
  EncodeHeader(h, bytes);
  WriteBlock(f.File, bytes, 0, kHeaderSize);
  UnlockFile(f);
}

void ReadPrefix(RecordFile& f, RecordNumber n, RecordPrefix& destination) {
  uint8_t bytes[kPrefixSize];
  ReadBlock(f.File, bytes, RecordOffset(f, n), kPrefixSize);
  destination.Status = GetByte(bytes, kPrefixStatus);
  destination.Reserved = GetByte(bytes, kPrefixReserved);
  destination.NextFree = GetInt32(bytes, kPrefixNextFree);
}

void WritePrefix(RecordFile& f, RecordNumber n, RecordPrefix prefix) {
  uint8_t bytes[kPrefixSize];
  EncodePrefix(prefix, bytes);
  WriteBlock(f.File, bytes, RecordOffset(f, n), kPrefixSize);
}

// The commit before the header write means a crash in between loses only
// unreachable free space. A block beyond one 16-bit transfer is written in
// whole-record pieces rather than cut.
void ExtendFile(RecordFile& f, int32_t n) {
  if (n < 1 || f.RecordSize < kPrefixSize) return;
  uint32_t perPiece = kMaxTransfer / f.RecordSize;
  if (perPiece > static_cast<uint32_t>(n)) perPiece = static_cast<uint32_t>(n);
  uint32_t pieceBytes = perPiece * f.RecordSize;
  uint8_t* block = static_cast<uint8_t*>(GetMem(pieceBytes));
  for (uint32_t i = 0; i < pieceBytes; ++i) block[i] = 0;
  ResyncSize(f.File);
  ReadHeader(f, f.Header);
  // A file shorter than its DataOffset holds no records; counted below 0
  // the new block would land in the header area.
  int32_t old = RecordCount(f);
  if (old < 0) old = 0;
  RecordPrefix prefix;
  prefix.Status = kStatusFree;
  prefix.Reserved = 0;
  int32_t i = 1;
  while (i <= n) {
    int32_t first = i;
    uint32_t inPiece = 0;
    for (; i <= n && inPiece < perPiece; ++i, ++inPiece) {
      prefix.NextFree = i == n ? f.Header.FreeHead : old + i + 1;
      EncodePrefix(prefix, block + inPiece * f.RecordSize);
    }
    WriteBlock(f.File, block, RecordOffset(f, old + first), static_cast<uint16_t>(inPiece * f.RecordSize));
  }
  CommitFile(f);
  f.Header.FreeHead = old + 1;
  WriteHeader(f, f.Header);
  FreeMem(block);
}

RecordNumber AllocateRecord(RecordFile& f) {
  ReadHeader(f, f.Header);
  RecordNumber r = f.Header.FreeHead;
  if (r != 0) {
    RecordPrefix prefix;
    ReadPrefix(f, r, prefix);
    prefix.Status = kStatusInUse;
    WritePrefix(f, r, prefix);
    f.Header.FreeHead = prefix.NextFree;
    WriteHeader(f, f.Header);
  }
  if (f.Header.FreeHead == 0) ExtendFile(f, kGrowthBlock);
  if (r != 0) return r;
  ReadHeader(f, f.Header);
  r = f.Header.FreeHead;
  f.Header.FreeHead = r + 1;
  WriteHeader(f, f.Header);
  return r;
}
