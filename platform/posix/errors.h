// The POSIX host's one table from errno values to DOS error numbers. Every
// system call of the host that fails answers through it, so a given failure
// reads the same to the layers above wherever it happened.
#pragma once
#include <cstdint>

#include "platform/dos.h"

// What kind of host call failed: some host errors mean different things
// to DOS depending on the call (EACCES from a lock call is another node's
// lock, from an open it is a denied access).
enum PosixCall : uint8_t {
  PosixCallPath,       // open, create, stat of the path's last component
  PosixCallDirectory,  // a directory on the way of a path
  PosixCallRead,       // reading file data
  PosixCallWrite,      // writing file data, console output, commit, close
  PosixCallLock,       // region lock, unlock and the lock probe
  PosixCallOther,      // handle services: dup, file size
};

// The DOS error number for host error `err` from a call of kind `call`.
DosCode DosErrorFromErrno(int err, PosixCall call);
