// DOS names on Windows. Drive letters, backslashes and names in any case
// are the system's own, so a DOS name is the host path as it stands:
// nothing is translated and DOSDRIVE_X means nothing here. REZER and the
// configuration's data path are used as stored. The bytes are in the OEM
// code page, as a DOS node on this machine wrote them, and reach the
// system as wide characters.
#include <windows.h>

#include "platform/host.h"
#include "platform/windows/wide.h"

#include <cstring>

DosCode host::ResolveDosPath(const char* dosName, host::Path& out) {
  size_t n = std::strlen(dosName);
  if (n >= sizeof out.Text) return DosPathNotFound;
  std::memcpy(out.Text, dosName, n + 1);
  return DosOk;
}

bool WidePath(const char* hostPath, wchar_t* out, size_t capacity) {
  if (capacity == 0) return false;
  if (*hostPath == '\0') {
    out[0] = L'\0';
    return true;
  }
  int n = MultiByteToWideChar(CP_OEMCP, 0, hostPath, -1, out, static_cast<int>(capacity));
  return n > 0;
}
