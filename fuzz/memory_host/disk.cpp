// The memory host's disk, and the harness's side of it (memory_files.h).
#include "fuzz/memory_host/disk.h"

#include <cstring>
#include <utility>

#include "fuzz/memory_host/memory_files.h"

namespace memdisk {

// Holds a whole file system in one process-wide Disk that the memfiles functions fill and inspect
// and the memdisk functions look up. Directories and files are a flat list of nodes keyed by
// absolute path; a file's node holds an index into Files, and a handle leads through Handles to an
// entry in Opens. Lookups compare paths as exact strings, so a path must go through Absolute
// before Find.
Disk& TheDisk() {
  static Disk disk;
  static bool rooted = false;
  if (!rooted) {
    rooted = true;
    Node root;
    root.Path = "/";
    root.Directory = true;
    disk.Nodes.push_back(root);
  }
  return disk;
}

// Resolves by text alone, without asking whether the parts exist: with Current "/b",
// "SUB//../USER.SL2" gives "/b/USER.SL2". An empty path gives Current. The result drops a final
// slash, so trailingSeparator is the caller's only sign of it.
std::string Absolute(const char* path, bool& trailingSeparator) {
  Disk& d = TheDisk();
  std::string out = path[0] == '/' ? std::string("/") : d.Current;
  size_t length = std::strlen(path);
  trailingSeparator = length > 0 && path[length - 1] == '/';
  for (size_t i = 0; i < length;) {
    size_t end = i;
    while (end < length && path[end] != '/') ++end;
    size_t n = end - i;
    if (n == 0 || (n == 1 && path[i] == '.')) {
      // nothing: a repeated separator or this directory
    } else if (n == 2 && path[i] == '.' && path[i + 1] == '.') {
      out = Parent(out);
    } else {
      // The root already ends in its separator; adding another would give "//USER.SL2", which
      // matches no node.
      if (out.size() > 1) out += '/';
      out.append(path + i, n);
    }
    i = end + 1;
  }
  return out;
}

std::string Parent(const std::string& absolute) {
  size_t slash = absolute.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return absolute.substr(0, slash);
}

Found Find(const std::string& absolute, Node*& node) {
  Disk& d = TheDisk();
  node = nullptr;
  for (Node& n : d.Nodes) {
    if (n.Path == absolute) {
      node = &n;
      return Found::Yes;
    }
  }
  // Missing: a file on the way answers as POSIX's ENOTDIR does.
  for (std::string up = Parent(absolute); up != "/"; up = Parent(up)) {
    for (Node& n : d.Nodes) {
      // The nearest ancestor that exists decides: for "/a/f/x/y" with "/a/f" a file, "/a/f/x" is
      // not found and "/a/f" answers NotADirectory.
      if (n.Path == up) return n.Directory ? Found::Missing : Found::NotADirectory;
    }
  }
  return Found::Missing;
}

// Null for a handle out of range or a slot whose entry is negative, which marks it closed.
OpenFile* OpenOf(host::Handle h) {
  Disk& d = TheDisk();
  if (h < kFirstHandle) return nullptr;
  size_t slot = static_cast<size_t>(h - kFirstHandle);
  if (slot >= d.Handles.size() || d.Handles[slot] < 0) return nullptr;
  return &d.Opens[static_cast<size_t>(d.Handles[slot])];
}

}  // namespace memdisk

namespace memfiles {

using memdisk::Disk;
using memdisk::Node;

// Drops files, handles, environment and the read callback together, so set those up afterwards.
// Generation alone carries on, one higher.
void Reset() {
  Disk& d = memdisk::TheDisk();
  uint64_t generation = d.Generation + 1;
  d = Disk();
  d.Generation = generation;
  // TheDisk adds the root only on its first call, so the fresh Disk needs it added here.
  Node root;
  root.Path = "/";
  root.Directory = true;
  d.Nodes.push_back(root);
}

void MakeDirectory(const std::string& path) {
  Disk& d = memdisk::TheDisk();
  bool trailing = false;
  std::string absolute = memdisk::Absolute(path.c_str(), trailing);
  std::vector<std::string> chain;
  for (std::string p = absolute; p != "/"; p = memdisk::Parent(p)) chain.push_back(p);
  // The chain runs from the deepest path up; walking it backwards makes "/a" before "/a/b".
  for (size_t i = chain.size(); i-- > 0;) {
    Node* node = nullptr;
    if (memdisk::Find(chain[i], node) == memdisk::Found::Yes) continue;
    Node dir;
    dir.Path = chain[i];
    dir.Directory = true;
    d.Nodes.push_back(dir);
  }
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  Disk& d = memdisk::TheDisk();
  bool trailing = false;
  std::string absolute = memdisk::Absolute(path.c_str(), trailing);
  Node* node = nullptr;
  if (memdisk::Find(absolute, node) != memdisk::Found::Yes) {
    Node file;
    file.Path = absolute;
    // Taken before the new entry is appended, the size is that entry's index.
    file.File = d.Files.size();
    d.Files.emplace_back();
    d.Nodes.push_back(file);
    node = &d.Nodes.back();
  }
  if (node->Directory) return;
  memdisk::File& f = d.Files[node->File];
  // Used follows the content: replacing 100 bytes with 30 takes off 100, then adds 30.
  d.Used -= f.Bytes.size();
  f.Bytes.assign(data, data + size);
  d.Used += f.Bytes.size();
}

void Put(const std::string& path, const std::vector<uint8_t>& bytes) { Put(path, bytes.data(), bytes.size()); }

// Points at the disk's own bytes, not a copy, so later writes to the file show through; Get copies
// them.
const std::vector<uint8_t>* Peek(const std::string& path) {
  bool trailing = false;
  Node* node = nullptr;
  if (memdisk::Find(memdisk::Absolute(path.c_str(), trailing), node) != memdisk::Found::Yes || node->Directory)
    return nullptr;
  return &memdisk::TheDisk().Files[node->File].Bytes;
}

bool Get(const std::string& path, std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t>* file = Peek(path);
  if (file == nullptr) return false;
  bytes = *file;
  return true;
}

void SetEnv(const std::string& name, const std::string& value) {
  Disk& d = memdisk::TheDisk();
  for (auto& entry : d.Environment) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  d.Environment.emplace_back(name, value);
}

void CloseAll() {
  Disk& d = memdisk::TheDisk();
  for (size_t slot = 0; slot < d.Handles.size(); ++slot) {
    // Adding kFirstHandle undoes the subtraction in OpenOf, turning the slot back into its handle.
    if (d.Handles[slot] >= 0) host::Close(static_cast<host::Handle>(slot) + memdisk::kFirstHandle);
  }
}

void AfterRead(ReadCallback callback) { memdisk::TheDisk().AfterRead = std::move(callback); }

size_t OpenHandles() {
  size_t n = 0;
  for (int32_t open : memdisk::TheDisk().Handles) n += open >= 0;
  return n;
}

}  // namespace memfiles
