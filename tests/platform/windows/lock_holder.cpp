// A node on Windows for the tests that mix hosts: takes an exclusive
// region lock (LockFileEx) on [offset, offset + length) of a file, says
// "locked" on standard output and holds it until the process is ended.
// Exit 1 when the lock is refused, 3 when the file does not open.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string name = argv[1];
  std::wstring path(name.begin(), name.end());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  unsigned long long offset = std::strtoull(argv[2], nullptr, 10);
  DWORD length = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &o)) return 1;
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "locked\n", 7, &done, nullptr);
  for (;;) Sleep(INFINITE);
}
