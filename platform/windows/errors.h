// The one table from Windows system error codes (GetLastError) to DOS
// error numbers. Every system call of the Windows host that fails answers
// through it, so a given failure reads the same to the layers above
// wherever it happened.
#pragma once
#include <cstdint>

#include "platform/dos.h"

// What kind of call failed: some codes mean different things to DOS
// depending on the call (a full disk stops a write short; ERROR_NOT_LOCKED
// from an unlock is DOS's lock violation).
enum WindowsCall : uint8_t {
  WindowsCallPath,   // open, create, attributes of a path
  WindowsCallRead,   // reading file data
  WindowsCallWrite,  // writing file data, console output, commit, cut, close
  WindowsCallLock,   // region lock and unlock
  WindowsCallOther,  // handle services: duplicate, file size
};

// The DOS error number for system error `error` from a call of kind `call`.
DosCode DosErrorFromWin32(uint32_t error, WindowsCall call);
