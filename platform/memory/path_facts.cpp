// The memory host's account of a name (platform/host.h): one user, who may
// read and write everything; no links, no read-only files or volumes.
#include "platform/host.h"
#include "platform/memory/disk.h"

#include <cstring>

void host::InquirePath(const char* path, PathFacts& facts) {
  facts = PathFacts();
  bool trailing = false;
  std::string absolute = memdisk::Absolute(path, trailing);
  memdisk::Node* node = nullptr;
  memdisk::Node* directory = nullptr;
  facts.DirectoryExists = memdisk::Find(memdisk::Parent(absolute), directory) == memdisk::Found::Yes &&
                          directory->Directory;
  facts.DirectoryMayWrite = facts.DirectoryExists;
  if (memdisk::Find(absolute, node) != memdisk::Found::Yes) return;
  facts.Exists = true;
  facts.Directory = node->Directory;
  facts.Regular = !node->Directory;
  facts.Kind = node->Directory ? FileKind::Directory : FileKind::Regular;
  facts.MayRead = true;
  facts.MayWrite = true;
}

void host::CurrentUserName(char (&name)[64]) { name[0] = '\0'; }

bool host::CurrentDirectory(Path& out) {
  const std::string& current = memdisk::TheDisk().Current;
  if (current.size() >= sizeof out.Text) return false;
  std::memcpy(out.Text, current.c_str(), current.size() + 1);
  return true;
}
