// The POSIX host's file services: the operations of platform/hostfs.h,
// and the lock probe that the POSIX host alone needs.
#pragma once
#include <cstdint>

#include "platform/hostfs.h"

namespace hostfs {

// The SHARE rule before a transfer of length >= 1 bytes through descriptor
// fd: true when another open of the file holds a lock over the bytes (a
// write lock refuses a read, any lock a write). Its own piece of the
// platform: lock_probe.cpp, or the benchmark's variant without it.
bool LockedElsewhere(int fd, bool forWrite, uint64_t offset, uint64_t length);

}  // namespace hostfs
