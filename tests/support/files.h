// Files for tests: temporary directories removed at the end, whole-file
// reads and writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path;
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
};

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
long FileSize(const std::string& path);
void MakeDirectory(const std::string& path);
// Output text with every line ended by CR LF.
std::string CrLf(const std::vector<std::string>& lines);
