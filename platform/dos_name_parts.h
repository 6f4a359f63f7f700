// The components of a DOS name, one at a time, for the hosts that look a
// DOS name up component by component (platform/posix/paths.cpp and the
// memory host's): the text between separators (`\` or `/`, as DOS takes
// both), with what follows it.
#pragma once
#include <cstddef>

struct DosNamePart {
  const char* Text = nullptr;
  size_t Length = 0;       // 0 for an empty component ("A\\B")
  bool Separated = false;  // a separator follows it
  bool Last = true;        // nothing but separators follows it
};

// The component at `p`, and `p` moved past it and the separators behind
// it; false at the end of the name.
inline bool TakeDosNamePart(const char*& p, DosNamePart& part) {
  if (*p == '\0') return false;
  const char* end = p;
  while (*end != '\0' && *end != '\\' && *end != '/') ++end;
  part.Text = p;
  part.Length = static_cast<size_t>(end - p);
  part.Separated = *end != '\0';
  while (*end == '\\' || *end == '/') ++end;
  part.Last = *end == '\0';
  p = end;
  return true;
}

// The length of a DOS name's directory part: up to and including its last
// separator, or its drive ("C:") where no separator follows; 0 for a name
// in the current directory.
inline size_t DosDirectoryLength(const char* dosName) {
  size_t n = 0;
  for (size_t i = 0; dosName[i] != '\0'; ++i) {
    char c = dosName[i];
    bool drive = i == 1 && c == ':' && ((dosName[0] >= 'A' && dosName[0] <= 'Z') || (dosName[0] >= 'a' && dosName[0] <= 'z'));
    if (c == '\\' || c == '/' || drive) n = i + 1;
  }
  return n;
}
