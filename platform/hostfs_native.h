// What each host gives the file services' shared rules (hostfs_rules.cpp):
// the bare operations on one of its handles, the host's errors already
// turned into DOS errors. The DOS rules around them (record sizes, the
// 32-bit position, the 2 GiB limit, the checks of a handle) are written
// once, in hostfs_rules.cpp; the opens, the create, find first and the run
// guard stay with each host (platform/host/hostfs.cpp,
// platform/win32/winfs.cpp).
#pragma once
#include <cstdint>

#include "platform/dos.h"

namespace hostfs {

// The record files count in signed 32 bits: a file of 2 GiB or more would
// have sizes and record numbers that wrap.
constexpr uint64_t kLargestFile = 0x7FFFFFFFu;  // 2^31 - 1 bytes

// Binds an open host handle to the file variable at position 0. A record
// size of 0 would make every transfer empty and every size a division by
// zero; DOS programs mean a byte.
void MarkOpen(DosFile& f, int32_t handle, uint16_t recSize);
// Reset and Rewrite of a variable that is still open close it first, as
// the run-time library of a DOS program does.
void CloseIfOpen(DosFile& f);

// The pin of the last create (DosRewrite, see platform/dos.h): its DOS
// name, compared ignoring ASCII case as DOS names are. Each host keeps the
// pinned file's identity beside it.
void PinName(const char* dosName);
bool IsPinnedName(const char* dosName);

// The create's copy of what it is about to cut (DosRewriteKeeping):
// every byte of handle `from` onto the open scratch file `kept`, from its
// start. Sets outcome to Copied or NotCopied.
void KeepBeforeCut(int32_t from, DosFile& kept, KeptOld& outcome);

namespace native {

// Moves up to `length` (>= 1) bytes at `offset`: one host read or write,
// repeated only for what a partial transfer left. Gives the bytes moved in
// `moved`; DosOk when all moved or the host stopped short (end of file,
// full disk, file size limit), else the DOS error. The POSIX host first
// asks its lock probe: a lock through another open refuses the transfer
// with 33 and nothing moves.
DosCode Move(int32_t handle, uint8_t* data, uint64_t offset, uint64_t length, bool write, uint64_t& moved);
// The file's size in bytes.
DosCode Size(int32_t handle, int64_t& bytes);
// Cuts the file, or extends it, to `at` bytes.
DosCode Cut(int32_t handle, uint64_t at);
// One exclusive lock (lock true) or unlock of [offset, offset + length),
// length >= 1, never waited for.
DosCode Lock(int32_t handle, bool lock, uint32_t offset, uint32_t length);
// Everything written through the handle to the disk.
DosCode Flush(int32_t handle);
// A second handle of the same open file: it shares the open's locks.
DosCode Duplicate(int32_t handle, int32_t& copy);
// Closes the handle; it is gone whatever the answer.
DosCode Close(int32_t handle);

}  // namespace native
}  // namespace hostfs
