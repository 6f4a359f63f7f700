#include "tests/support/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

// Only the standard library, so that the tests cross-built for Windows
// have it too. A name of its own is made by trying random ones: creating a
// directory that exists fails, so two tests never share one.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::error_code error;
  std::filesystem::path parent = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path(error);
  if (error) parent = "/tmp";
  std::random_device seed;
  std::mt19937_64 random(seed());
  const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = "aliasidx-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::filesystem::path candidate = parent / name;
    if (std::filesystem::create_directory(candidate, error)) {
      Path = candidate.generic_string();
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Read-only files and directories made by a test must not stop the cleanup.
  for (auto& entry : std::filesystem::recursive_directory_iterator(Path, ignored))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(Path, ignored);
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

long FileSize(const std::string& path) {
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return -1;
  uintmax_t size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, error) : 0;
  return error ? -1 : static_cast<long>(size);
}

void MakeDirectory(const std::string& path) { std::filesystem::create_directories(path); }

std::string CrLf(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}
