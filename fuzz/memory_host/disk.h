// The memory host's disk and its process, shared by its pieces (files.cpp,
// paths.cpp, path_facts.cpp); memory_files.h is what a harness sees.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace memdisk {

struct File {
  std::vector<uint8_t> Bytes;
  uint32_t Opens = 0;  // open entries that reach it
  bool Named = true;   // false: a scratch file, gone with its last open
};

// A name of the disk: a directory, or a file of Files.
struct Node {
  std::string Path;  // absolute, normalised: "/", "/board", "/board/USER.SL2"
  bool Directory = false;
  size_t File = 0;
};

struct Range {
  uint64_t Begin = 0, End = 0;  // [Begin, End)
};

// One open of a file (a file table entry): its duplicates share it, and
// its locks are dropped when its last handle closes.
struct OpenFile {
  bool Live = false;
  bool Directory = false;  // a directory opened for reading, as POSIX allows
  size_t File = 0;
  host::Access Access = host::Access::Read;
  std::vector<Range> Locks;
  uint32_t Handles = 0;
};

struct Disk {
  uint64_t Generation = 1;  // the identities' volume: a new one at each Reset
  std::vector<File> Files;
  std::vector<Node> Nodes;
  std::vector<OpenFile> Opens;
  std::vector<int32_t> Handles;  // handle - kFirstHandle -> index of Opens, -1 free
  std::vector<std::pair<std::string, std::string>> Environment;
  std::string Current = "/";
  uint64_t Used = 0;  // bytes of every file together
  std::function<void(const std::string&, uint64_t, uint64_t)> AfterRead;
  bool InAfterRead = false;
};

Disk& TheDisk();

// The handles a process's own files get first: 0 to 2 are the standard
// handles of a DOS program too.
constexpr int32_t kFirstHandle = 5;
// As many as a POSIX process is commonly given: a leak in a loop ends in
// DOS error 4 here too, not in a harness out of memory.
constexpr size_t kHandleLimit = 1024;

// What a host path reaches.
enum class Found : uint8_t { Yes, Missing, NotADirectory };

// The absolute form of a host path: "." and ".." and repeated separators
// taken out, relative to the current directory. trailingSeparator: the
// path ended in one (only a directory answers to it).
std::string Absolute(const char* path, bool& trailingSeparator);
// The name at an absolute path: Missing when it or its directory is not
// there, NotADirectory when a file stands where a directory would.
Found Find(const std::string& absolute, Node*& node);
// The directory part of an absolute path ("/" for a name in the root).
std::string Parent(const std::string& absolute);
// The open behind a handle, or null.
OpenFile* OpenOf(host::Handle h);

}  // namespace memdisk
