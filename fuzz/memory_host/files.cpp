// The memory host's files: the bare operations of platform/host.h on the
// disk of disk.h. The DOS rules over them are platform/file_services.cpp,
// as over every host. Each answer is the one the POSIX host gives in the
// same case (platform/posix/files.cpp and errors.cpp).
#include <algorithm>
#include <cstring>

#include "platform/host.h"
#include "fuzz/memory_host/disk.h"
#include "fuzz/memory_host/memory_files.h"

namespace host {
namespace {

using memdisk::Disk;
using memdisk::Found;
using memdisk::Node;
using memdisk::OpenFile;
using memdisk::Range;

size_t LiveHandles(const Disk& d) {
  size_t n = 0;
  for (int32_t open : d.Handles) n += open >= 0;
  return n;
}

// A new open entry and its first handle. Handles are never given twice
// between two Resets, so a stale handle of an earlier run (the file
// services keep the run guard's) reaches nothing of the next.
DosCode NewHandle(size_t file, bool directory, Access access, Handle& h) {
  Disk& d = memdisk::TheDisk();
  if (LiveHandles(d) >= memdisk::kHandleLimit) return DosTooManyOpenFiles;
  OpenFile open;
  open.Live = true;
  open.Directory = directory;
  open.File = file;
  open.Access = access;
  open.Handles = 1;
  d.Opens.push_back(open);
  if (!directory) ++d.Files[file].Opens;
  d.Handles.push_back(static_cast<int32_t>(d.Opens.size() - 1));
  h = static_cast<Handle>(d.Handles.size() - 1) + memdisk::kFirstHandle;
  return DosOk;
}

void Describe(const Node* node, const OpenFile* open, Status& out) {
  Disk& d = memdisk::TheDisk();
  out = Status();
  bool directory = node != nullptr ? node->Directory : open->Directory;
  size_t file = node != nullptr ? node->File : open->File;
  out.Kind = directory ? FileKind::Directory : FileKind::Regular;
  out.Openable = !directory;
  out.Regular = !directory;
  out.Attributes = directory ? kAttrDirectory : kAttrArchive;
  out.Id.Volume = d.Generation;
  if (directory) {
    // A directory's identity: one past every file's, by its place.
    out.Id.Index = node != nullptr ? d.Files.size() + 1 + static_cast<uint64_t>(node - d.Nodes.data()) : 0;
    return;
  }
  const memdisk::File& f = d.Files[file];
  out.Links = f.Named ? 1 : 0;
  out.Size = f.Bytes.size();
  out.Id.Index = file + 1;
}

bool Overlaps(const Range& r, uint64_t begin, uint64_t end) { return r.Begin < end && begin < r.End; }

// Another open of the file holds a lock over [begin, end).
bool LockedByAnother(const OpenFile& self, uint64_t begin, uint64_t end) {
  for (const OpenFile& other : memdisk::TheDisk().Opens) {
    if (!other.Live || &other == &self || other.Directory || other.File != self.File) continue;
    for (const Range& r : other.Locks)
      if (Overlaps(r, begin, end)) return true;
  }
  return false;
}

// Room on the disk for the file to be `size` bytes.
bool Fits(const memdisk::File& f, uint64_t size) {
  const Disk& d = memdisk::TheDisk();
  return size <= f.Bytes.size() || d.Used + (size - f.Bytes.size()) <= memfiles::kDiskBytes;
}


// Sets the file's size, within the disk's room.
bool Resize(memdisk::File& f, uint64_t size) {
  if (!Fits(f, size)) return false;
  Disk& d = memdisk::TheDisk();
  d.Used = d.Used - f.Bytes.size() + size;
  f.Bytes.resize(size);
  return true;
}

// The harness's moment after a read (memfiles::AfterRead), never nested:
// the callback's own reads are another node's, not the run's.
void AfterRead(size_t file, uint64_t offset, uint64_t moved) {
  Disk& d = memdisk::TheDisk();
  if (!d.AfterRead || d.InAfterRead || moved == 0 || !d.Files[file].Named) return;
  std::string path;
  for (const Node& n : d.Nodes)
    if (!n.Directory && n.File == file) path = n.Path;
  // A copy: the callback may replace itself, or Reset the disk.
  auto callback = d.AfterRead;
  d.InAfterRead = true;
  callback(path, offset, moved);
  memdisk::TheDisk().InAfterRead = false;
}

// The name that a path reaches for an open: the answer POSIX's open gives
// when it reaches none.
DosCode Reach(const char* path, Node*& node) {
  bool trailing = false;
  std::string absolute = memdisk::Absolute(path, trailing);
  switch (memdisk::Find(absolute, node)) {
    case Found::Yes: break;
    case Found::Missing: return DosFileNotFound;
    case Found::NotADirectory: return DosPathNotFound;
  }
  if (trailing && !node->Directory) return DosPathNotFound;
  return DosOk;
}

}  // namespace

// Only a plain file opens; a directory is looked at and refused, as the
// POSIX host refuses it.
DosCode Open(const char* path, Access access, bool, bool, Handle& h, Status* met) {
  Node* node = nullptr;
  DosCode code = Reach(path, node);
  if (code != DosOk) return code;
  if (node->Directory) {
    if (met != nullptr) Describe(node, nullptr, *met);
    return DosAccessDenied;
  }
  return NewHandle(node->File, false, access, h);
}

DosCode OpenToCreate(const char* path, Handle& h, bool& existed, Status* met) {
  Disk& d = memdisk::TheDisk();
  bool trailing = false;
  std::string absolute = memdisk::Absolute(path, trailing);
  Node* node = nullptr;
  switch (memdisk::Find(absolute, node)) {
    case Found::Yes:
      if (node->Directory) {
        if (met != nullptr) Describe(node, nullptr, *met);
        return DosAccessDenied;
      }
      if (trailing) return DosPathNotFound;
      existed = true;
      return NewHandle(node->File, false, Access::ReadWrite, h);
    case Found::NotADirectory: return DosPathNotFound;
    case Found::Missing: break;
  }
  if (trailing) return DosAccessDenied;
  Node* directory = nullptr;
  if (memdisk::Find(memdisk::Parent(absolute), directory) != Found::Yes) return DosFileNotFound;
  if (!directory->Directory) return DosPathNotFound;
  Node file;
  file.Path = absolute;
  file.File = d.Files.size();
  d.Files.emplace_back();
  d.Nodes.push_back(file);
  existed = false;
  return NewHandle(file.File, false, Access::ReadWrite, h);
}

DosCode CreateScratch(Handle& h) {
  Disk& d = memdisk::TheDisk();
  d.Files.emplace_back();
  d.Files.back().Named = false;
  return NewHandle(d.Files.size() - 1, false, Access::ReadWrite, h);
}

DosCode StatusOf(Handle h, Status& out) {
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr) return DosInvalidHandle;
  Describe(nullptr, open, out);
  return DosOk;
}

DosCode StatusOfPath(const char* path, bool, Status& out) {
  Node* node = nullptr;
  DosCode code = Reach(path, node);
  if (code != DosOk) return code;
  Describe(node, nullptr, out);
  return DosOk;
}

// Every lock of this host is exclusive: any of another open's refuses a
// read and a write alike, as the POSIX host's write locks do.
bool TransferRefused(Handle h, bool, uint64_t offset, uint64_t length) {
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr || open->Directory || length == 0) return false;
  return LockedByAnother(*open, offset, offset + length);
}

DosCode MoveOnce(Handle h, uint8_t* data, uint64_t offset, uint64_t length, bool write, uint64_t& moved) {
  moved = 0;
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr) return DosInvalidHandle;
  if (open->Directory) return DosAccessDenied;
  if (write ? open->Access == Access::Read : open->Access == Access::Write) return DosInvalidHandle;
  memdisk::File& f = memdisk::TheDisk().Files[open->File];
  if (!write) {
    if (offset >= f.Bytes.size()) return DosOk;
    moved = std::min<uint64_t>(length, f.Bytes.size() - offset);
    std::memcpy(data, f.Bytes.data() + offset, moved);
    AfterRead(open->File, offset, moved);
    return DosOk;
  }
  // A full disk takes what fits, then nothing: the write is short.
  uint64_t end = offset + length;
  if (!Fits(f, end)) {
    uint64_t room = memfiles::kDiskBytes - memdisk::TheDisk().Used + f.Bytes.size();
    if (room <= offset) return DosOk;
    end = room;
  }
  if (end > f.Bytes.size()) Resize(f, end);
  moved = end - offset;
  std::memcpy(f.Bytes.data() + offset, data, moved);
  return DosOk;
}

DosCode SizeOf(Handle h, int64_t& bytes) {
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr) return DosInvalidHandle;
  bytes = open->Directory ? 0 : static_cast<int64_t>(memdisk::TheDisk().Files[open->File].Bytes.size());
  return DosOk;
}

// ftruncate's answers: a handle not open for writing EINVAL (31), beyond
// the disk's room the file size limit's EFBIG (101).
DosCode Cut(Handle h, uint64_t at) {
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr) return DosInvalidHandle;
  if (open->Directory || open->Access == Access::Read) return DosGeneralFailure;
  return Resize(memdisk::TheDisk().Files[open->File], at) ? DosOk : DosWriteShort;
}

// An open's locks as POSIX keeps them: a lock merges into what the open
// holds, an unlock takes the range out of it, held or not.
DosCode Lock(Handle h, bool lock, uint64_t offset, uint64_t length) {
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr) return DosInvalidHandle;
  if (open->Directory || length == 0) return DosOk;
  uint64_t begin = offset, end = offset + length;
  if (lock && LockedByAnother(*open, begin, end)) return DosLockViolation;
  std::vector<Range>& locks = open->Locks;
  for (size_t i = 0; i < locks.size();) {
    Range r = locks[i];
    bool meets = lock ? r.Begin <= end && begin <= r.End : Overlaps(r, begin, end);
    if (!meets) {
      ++i;
      continue;
    }
    locks.erase(locks.begin() + static_cast<std::ptrdiff_t>(i));
    if (lock) {
      begin = std::min(begin, r.Begin);
      end = std::max(end, r.End);
      continue;
    }
    if (r.Begin < begin) locks.insert(locks.begin() + static_cast<std::ptrdiff_t>(i++), Range{r.Begin, begin});
    if (end < r.End) locks.insert(locks.begin() + static_cast<std::ptrdiff_t>(i++), Range{end, r.End});
  }
  if (lock) locks.push_back(Range{begin, end});
  return DosOk;
}

// Memory is the disk: nothing waits to be written.
DosCode Flush(Handle h) { return memdisk::OpenOf(h) != nullptr ? DosOk : DosInvalidHandle; }
DosCode SyncDirectoryOf(const char*) { return DosOk; }

DosCode Duplicate(Handle h, Handle& copy) {
  Disk& d = memdisk::TheDisk();
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr) return DosInvalidHandle;
  if (LiveHandles(d) >= memdisk::kHandleLimit) return DosTooManyOpenFiles;
  ++open->Handles;
  d.Handles.push_back(d.Handles[static_cast<size_t>(h - memdisk::kFirstHandle)]);
  copy = static_cast<Handle>(d.Handles.size() - 1) + memdisk::kFirstHandle;
  return DosOk;
}

DosCode Close(Handle h) {
  Disk& d = memdisk::TheDisk();
  OpenFile* open = memdisk::OpenOf(h);
  if (open == nullptr) return DosInvalidHandle;
  d.Handles[static_cast<size_t>(h - memdisk::kFirstHandle)] = -1;
  if (--open->Handles > 0) return DosOk;
  open->Live = false;
  open->Locks.clear();
  if (open->Directory) return DosOk;
  memdisk::File& f = d.Files[open->File];
  if (--f.Opens == 0 && !f.Named) Resize(f, 0);
  return DosOk;
}

// One owner on this disk.
void ShareOwnership(Handle, Handle) {}

// One user on this disk, never the superuser: nothing to give up.
bool Superuser() { return false; }
void NoteOwners(const char*, Owners&) {}
DosCode TakeIdentity(uint32_t, uint32_t, char (&cause)[128]) {
  std::strcpy(cause, "the memory disk has one user");
  return DosAccessDenied;
}

void GetEnv(const char* name, PString& value) {
  for (const auto& entry : memdisk::TheDisk().Environment) {
    if (entry.first == name) {
      PAssign(value, entry.second.c_str());
      return;
    }
  }
  PAssign(value, "");
}

}  // namespace host
