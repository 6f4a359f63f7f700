// DOS names on Windows. Drive letters, backslashes and names in any case
// are the system's own, so a DOS name is the host path as it stands:
// nothing is translated and DOSDRIVE_X means nothing here. REZER and the
// configuration's data path are used as stored. The bytes are in the OEM
// code page, as a DOS node on this machine wrote them, and reach the
// system as wide characters. Text that comes from the system as wide
// characters (the environment, the command line) goes the other way only
// where every character has a byte of its own in the OEM code page: a
// look-alike (the L of a Polish name for its L with a stroke) would name another directory, another
// board. The system's own prefixes (\\?\ and \\.\) are names as any other.
#include <windows.h>

#include "platform/host.h"
#include "platform/windows/errors.h"
#include "platform/windows/wide.h"

#include <cstring>

// The C run-time's own split of the wide command line (msvcrt.dll, beside
// the narrow one that main is given); no header of the tool chain names it.
extern "C" {
struct WideStartInfo {
  int NewMode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards, WideStartInfo* info);
}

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
  int n = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, hostPath, -1, out, static_cast<int>(capacity));
  return n > 0;
}

// WC_NO_BEST_FIT_CHARS writes the default character for what has no byte
// of its own, and says so; UTF-8, which an OEM code page may be on a
// Windows set up so, has a byte sequence for every character and takes
// neither flag (the call fails with them).
bool OemText(const wchar_t* wide, int wideLength, char* out, int capacity, int& length) {
  length = 0;
  if (wideLength == 0) return true;
  bool utf8 = GetOEMCP() == CP_UTF8;
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(CP_OEMCP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, wide, wideLength, out,
                              capacity, nullptr, utf8 ? nullptr : &usedDefault);
  if (n <= 0 || usedDefault) return false;
  length = n;
  return true;
}

DosCode host::EnterDirectory(const char* path) {
  wchar_t wide[kWidePathMax];
  if (!WidePath(path, wide, kWidePathMax) || wide[0] == L'\0') return DosPathNotFound;
  return SetCurrentDirectoryW(wide) ? DosOk : DosErrorFromWin32(GetLastError(), WindowsCallPath);
}

namespace {

int wideCount = -1;
wchar_t** wideArguments = nullptr;

// Split once; the run-time keeps what it made for the whole process.
bool SplitWideCommandLine() {
  if (wideCount >= 0) return true;
  int count = 0;
  wchar_t** arguments = nullptr;
  wchar_t** environment = nullptr;
  WideStartInfo info{0};
  if (__wgetmainargs(&count, &arguments, &environment, 0, &info) < 0 || arguments == nullptr || count < 0) return false;
  wideCount = count;
  wideArguments = arguments;
  return true;
}

}  // namespace

// Without the wide split (never seen), no argument is taken at all rather
// than the ANSI code page's.
int host::CommandArgumentCount(int) { return SplitWideCommandLine() ? wideCount : 0; }

host::ArgumentText host::CommandArgument(int, char**, int index, host::Path& out) {
  out.Text[0] = '\0';
  if (!SplitWideCommandLine() || index < 0 || index >= wideCount) return ArgumentText::TooLong;
  int length = 0;
  if (!OemText(wideArguments[index], -1, out.Text, static_cast<int>(sizeof out.Text), length)) {
    out.Text[0] = '\0';
    // A text that would not fit fails the same call: tell it apart.
    int needed = WideCharToMultiByte(CP_OEMCP, 0, wideArguments[index], -1, nullptr, 0, nullptr, nullptr);
    return needed > static_cast<int>(sizeof out.Text) ? ArgumentText::TooLong : ArgumentText::CharacterLacking;
  }
  return ArgumentText::Given;
}

const bool host::kMapsDriveLetters = false;
const char host::kPathSeparator = '\\';
