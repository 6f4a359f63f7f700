// DOS names onto the memory host's paths, by the POSIX host's rules
// (platform/posix/paths.cpp): `\` becomes `/`, a drive letter the value of
// DOSDRIVE_X (of this host's own environment), and each component after
// the drive's directory the entry written, else the lowest in byte order
// of those that match it ignoring ASCII case; a last component without a
// match stays as written.
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/byte_arguments.h"
#include "platform/dos_name_parts.h"
#include "platform/host.h"
#include "fuzz/memory_host/disk.h"

namespace {

using memdisk::Found;
using memdisk::Node;

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Variable(const std::string& name) {
  for (const auto& entry : memdisk::TheDisk().Environment)
    if (entry.first == name) return entry.second;
  return "";
}

// DOSDRIVE_C, else DOSDRIVE_c; an empty value maps nothing.
std::string DriveDirectory(char letter) {
  std::string value = Variable(std::string("DOSDRIVE_") + Upper(letter));
  if (value.empty()) value = Variable(std::string("DOSDRIVE_") + Lower(letter));
  return value;
}

bool SameIgnoringCase(const std::string& a, const char* b, size_t n) {
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The component as the directory holds it (out ends with the directory,
// "" for the current one); false when nothing there matches, or the
// directory cannot be looked into (a file on the way).
bool AppendMatch(std::string& out, const char* component, size_t n, bool& notADirectory) {
  notADirectory = false;
  std::string exact = out;
  exact.append(component, n);
  bool trailing = false;
  Node* node = nullptr;
  Found found = memdisk::Find(memdisk::Absolute(exact.c_str(), trailing), node);
  if (found == Found::Yes) {
    out = exact;
    return true;
  }
  if (found == Found::NotADirectory) {
    notADirectory = true;
    return false;
  }
  std::string directory = memdisk::Absolute(out.empty() ? "." : out.c_str(), trailing);
  Node* holder = nullptr;
  if (memdisk::Find(directory, holder) != Found::Yes || !holder->Directory) return false;
  std::string prefix = directory == "/" ? directory : directory + "/";
  const std::string* best = nullptr;
  std::string name;
  for (const Node& entry : memdisk::TheDisk().Nodes) {
    if (entry.Path.size() <= prefix.size() || entry.Path.compare(0, prefix.size(), prefix) != 0) continue;
    if (entry.Path.find('/', prefix.size()) != std::string::npos) continue;
    name = entry.Path.substr(prefix.size());
    if (!SameIgnoringCase(name, component, n)) continue;
    if (best == nullptr || name < *best) best = &entry.Path;
  }
  if (best == nullptr) return false;
  out += best->substr(prefix.size());
  return true;
}

}  // namespace

DosCode host::ResolveDosPath(const char* dosName, host::Path& out) {
  std::string path;
  const char* rest = dosName;
  if (IsLetter(dosName[0]) && dosName[1] == ':') {
    std::string dir = DriveDirectory(dosName[0]);
    if (dir.empty()) return DosInvalidDrive;
    path = dir;
    rest = dosName + 2;
    while (*rest == '\\' || *rest == '/') ++rest;
    if (path.back() != '/') path += '/';
  } else if (dosName[0] == '\\' || dosName[0] == '/') {
    path = "/";
    while (*rest == '\\' || *rest == '/') ++rest;
  }
  const char* p = rest;
  DosNamePart part;
  while (TakeDosNamePart(p, part)) {
    if (part.Length > 0) {
      bool notADirectory = false;
      if (!AppendMatch(path, part.Text, part.Length, notADirectory)) {
        // A directory on the way that is not there.
        if (!part.Last) return DosPathNotFound;
        path.append(part.Text, part.Length);
      }
    }
    if (part.Separated) path += '/';
    if (path.size() >= sizeof out.Text) return DosPathNotFound;
  }
  if (path.size() >= sizeof out.Text) return DosPathNotFound;
  std::memcpy(out.Text, path.c_str(), path.size() + 1);
  return DosOk;
}

// Nothing on this disk renames a directory behind the run's back: the
// hold is the directory's host text alone, as ResolveDosPath gives it.
DosCode host::HoldDosDirectory(const char* dosDirectory, Path& hostDirectory) {
  std::string probe = std::string(dosDirectory) + "X";
  Path resolved;
  DosCode code = ResolveDosPath(probe.c_str(), resolved);
  if (code != DosOk) return code;
  std::string text = resolved.Text;
  size_t slash = text.rfind('/');
  text = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : text.substr(0, slash);
  std::memcpy(hostDirectory.Text, text.c_str(), text.size() + 1);
  return DosOk;
}

void host::ReleaseHeldDirectory() {}

const bool host::kMapsDriveLetters = true;
const char host::kPathSeparator = '/';

DosCode host::EnterDirectory(const char* path) {
  bool trailing = false;
  std::string absolute = memdisk::Absolute(path, trailing);
  Node* node = nullptr;
  if (memdisk::Find(absolute, node) != Found::Yes || !node->Directory) return DosPathNotFound;
  memdisk::TheDisk().Current = absolute;
  return DosOk;
}

int host::CommandArgumentCount(int argc) { return argc; }

host::ArgumentText host::CommandArgument(int argc, char** argv, int index, host::Path& out) {
  return ByteArgument(argc, argv, index, out);
}
