// The command line of a host whose names are bytes (POSIX, and the memory
// host of the fuzz targets): each argument as main was given it.
#pragma once
#include <cstring>

#include "platform/host.h"

inline host::ArgumentText ByteArgument(int argc, char** argv, int index, host::Path& out) {
  out.Text[0] = '\0';
  if (index < 0 || index >= argc) return host::ArgumentText::TooLong;
  size_t n = std::strlen(argv[index]);
  if (n >= sizeof out.Text) return host::ArgumentText::TooLong;
  std::memcpy(out.Text, argv[index], n + 1);
  return host::ArgumentText::Given;
}
