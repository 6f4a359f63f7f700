// The one table from host error numbers to DOS error numbers. Every host
// call of the platform that fails answers through it, so a given failure
// reads the same to the layers above wherever it happened.
#pragma once
#include <cstdint>

#include "platform/dos.h"

// What kind of host call failed: some host errors mean different things
// to DOS depending on the call (EACCES from a lock call is another node's
// lock, from an open it is a denied access).
enum HostCall : uint8_t {
  HostCallPath,       // open, create, stat of the path's last component
  HostCallDirectory,  // a directory on the way of a path
  HostCallRead,       // reading file data
  HostCallWrite,      // writing file data, console output, commit, close
  HostCallLock,       // region lock, unlock and the lock probe
  HostCallOther,      // handle services: dup, file size
};

// The DOS error number for host error `err` from a call of kind `call`.
DosCode DosErrorFromErrno(int err, HostCall call);
