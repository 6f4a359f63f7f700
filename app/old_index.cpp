// The old alias index kept aside during the run (see old_index.h). The
// copy is taken by the create itself, after its checks and under the
// header lock it holds for the cut, so it is exactly the file that was
// cut, taken while no node that keeps the board's protocol was changing
// it.
#include "app/old_index.h"

#include "platform/runtime.h"

[[maybe_unused]] static constexpr uint16_t kSourceId = SourceOldIndex;

namespace {

DosFile kept;
KeptOld what = KeptOld::NotCopied;
bool keeping = false;

// The old bytes over the file from its start, then the file cut to their
// length: at no moment is the file shorter than both.
void CopyBack(RecordFile& alias) {
  int32_t size = 0;
  RUNTIME_CHECK(DosFileSize(kept, size));
  uint8_t* piece = static_cast<uint8_t*>(GetMem(kMaxTransfer));
  for (int32_t at = 0; at < size;) {
    uint16_t n = size - at > kMaxTransfer ? kMaxTransfer : static_cast<uint16_t>(size - at);
    ReadBlock(kept, piece, at, n);
    WriteBlock(alias.File, piece, at, n);
    at += n;
  }
  FreeMem(piece);
  RUNTIME_CHECK(DosSeek(alias.File, static_cast<uint32_t>(size)));
  RUNTIME_CHECK(DosTruncate(alias.File));
}

}  // namespace

bool CreateKeepingOldIndex(RecordFile& alias, int32_t initialFree) {
  ForgetOldIndex();
  // Its name appears only in a report line of a failed put-back.
  AssignFile(kept, "ALIAS.SL2 as it was");
  if (DosOpenScratch(kept) != DosOk) return CreateRecordFile(alias, initialFree);
  what = KeptOld::NotCopied;
  bool created = CreateRecordFileKeeping(alias, initialFree, kept, what);
  keeping = created && what != KeptOld::NotCopied;
  if (!keeping || what != KeptOld::Copied) {
    if (kept.Open) DosClose(kept);
  }
  return created;
}

void PutBackOldIndex(RecordFile& alias, void (*makeEmpty)(RecordFile&)) {
  if (!keeping || !alias.IsOpen) return;
  keeping = false;
  if (LockFilePatiently(alias)) {
    if (what == KeptOld::NewFile) {
      makeEmpty(alias);
    } else {
      CopyBack(alias);
    }
    CommitFile(alias);
    UnlockFile(alias);
  }
  ForgetOldIndex();
}

bool OldIndexKept() { return keeping && what == KeptOld::Copied; }

void ForgetOldIndex() {
  keeping = false;
  if (kept.Open) DosClose(kept);
}
