/*
 * Turns a directory tree into one string, so that a test can compare it before and after a run.
 * DirectoryState starts the string and Describe appends a line for an entry, then goes into it if
 * it is a directory. Nothing is returned on the way down; the nested calls share the same string.
 */
#include "tests/support/directory_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/support/files.h"

namespace {

uint64_t Nanos(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Each byte is mixed in before the multiplication, so its position counts as well as its value.
uint64_t HashOf(const Bytes& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

void Describe(const std::string& dir, const std::string& shown, std::string& state) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order; without the sort, two equal directories could give different
  // strings.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat describes a link itself, so a link to a parent directory is not entered and cannot
    // make the recursion endless. An entry already gone is left out.
    if (lstat(path.c_str(), &st) != 0) continue;
    state += shown + name + " mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + " size " +
             std::to_string(st.st_size) + " links " + std::to_string(st.st_nlink) + " modified " +
             std::to_string(Nanos(st.st_mtim)) + " changed " + std::to_string(Nanos(st.st_ctim));
    if (S_ISREG(st.st_mode)) state += " bytes " + std::to_string(HashOf(ReadFileBytes(path)));
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      if (n > 0) state += " -> " + std::string(target, static_cast<size_t>(n));
    }
    state += "\n";
    if (S_ISDIR(st.st_mode)) Describe(path, shown + name + "/", state);
  }
}

}  // namespace

std::string DirectoryState(const std::string& dir) {
  std::string state;
  Describe(dir, "", state);
  return state;
}
