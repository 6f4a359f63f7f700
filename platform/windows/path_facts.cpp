// The Windows host's account of a name (platform/host.h): the attributes,
// trial opens for reading and for writing as this user, the volume's
// read-only flag, the user by name (USERNAME). Windows' access rules have no single
// owner to name, so Owner stays empty.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/host.h"
#include "platform/windows/wide.h"

namespace {

bool OpensFor(const wchar_t* path, DWORD access) {
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// The OEM code page's bytes of a wide text; false when they do not fit.
bool Narrow(const wchar_t* wide, char* out, int capacity) {
  int n = WideCharToMultiByte(CP_OEMCP, 0, wide, -1, out, capacity, nullptr, nullptr);
  return n > 0;
}

}  // namespace

void host::InquirePath(const char* path, PathFacts& facts) {
  facts = PathFacts();
  char directory[kPathMax];
  std::snprintf(directory, sizeof directory, "%s", path);
  char* cut = nullptr;
  for (char* p = directory; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/') cut = p;
  if (cut == nullptr) {
    std::snprintf(directory, sizeof directory, ".");
  } else {
    cut[cut == directory || cut[-1] == ':' ? 1 : 0] = '\0';
  }
  wchar_t wide[kWidePathMax];
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    wchar_t root[] = {static_cast<wchar_t>(path[0]), L':', L'\\', L'\0'};
    facts.DriveMissing = GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR;
  }
  if (WidePath(directory, wide, kWidePathMax)) {
    DWORD attributes = GetFileAttributesW(wide);
    facts.DirectoryExists = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.DirectoryMayWrite = facts.DirectoryExists && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  }
  if (!WidePath(path, wide, kWidePathMax)) return;
  // A missing name lies on its directory's volume.
  wchar_t volume[kWidePathMax];
  DWORD flags = 0;
  if (GetVolumePathNameW(wide, volume, kWidePathMax) &&
      GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    facts.ReadOnlyVolume = (flags & FILE_READ_ONLY_VOLUME) != 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) return;
  facts.Exists = true;
  facts.Link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.Directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.Regular = !facts.Directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  facts.Kind = facts.Directory ? FileKind::Directory : facts.Regular ? FileKind::Regular : FileKind::Device;
  facts.ReadOnlyFile = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (facts.Regular) {
    HANDLE h = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE) {
      if (GetFileInformationByHandle(h, &info)) facts.OtherNames = info.nNumberOfLinks > 1;
      CloseHandle(h);
    }
  }
  facts.MayRead = OpensFor(wide, GENERIC_READ);
  // The open follows the links that the attributes do not.
  facts.LinkLoop = !facts.MayRead && GetLastError() == ERROR_CANT_RESOLVE_FILENAME;
  facts.MayWrite = !facts.Directory && OpensFor(wide, GENERIC_WRITE);
}

// The logon's USERNAME: asking the security calls would tie the program
// to one more system library for a line of text.
void host::CurrentUserName(char (&name)[64]) {
  name[0] = '\0';
  wchar_t wide[256];
  DWORD n = GetEnvironmentVariableW(L"USERNAME", wide, 256);
  if (n > 0 && n < 256) Narrow(wide, name, sizeof name);
}

bool host::CurrentDirectory(Path& out) {
  wchar_t wide[kWidePathMax];
  DWORD n = GetCurrentDirectoryW(kWidePathMax, wide);
  if (n == 0 || n >= kWidePathMax) return false;
  return Narrow(wide, out.Text, static_cast<int>(sizeof out.Text));
}
