// DOS names onto host paths. The DOS name stays as the program built it in
// every file variable and message; only the host call sees the result.
// Each host has its own rule (platform/host/paths.cpp, platform/win32/paths.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dos.h"

constexpr size_t kHostPathMax = 4096;

struct HostPath {
  char Text[kHostPathMax] = {};
};

// POSIX: every `\` becomes `/`, a leading drive `X:` (either case) becomes
// the value of DOSDRIVE_X followed by `/`; then each component after the
// drive's directory is looked up as DOS would: the name as written when
// such an entry exists, else the lowest in byte order of the entries that
// match it ignoring ASCII case. A last component without any match stays
// as written (a create makes it).
// Windows: DOS names are the system's own; the name is taken as written.
// 0; 15 unmapped drive; 3 when a directory on the way is missing or the
// path is too long.
DosCode ResolveDosPath(const char* dosName, HostPath& out);
