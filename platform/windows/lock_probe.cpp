// No lock probe on Windows: its region locks are mandatory, so a read or
// write over bytes that another open holds locked fails with 33 by itself
// (files.cpp). The same piece as the POSIX host's lock_probe.cpp, refusing
// nothing.
#include "platform/host.h"

bool host::TransferRefused(Handle, bool, uint64_t, uint64_t) { return false; }
