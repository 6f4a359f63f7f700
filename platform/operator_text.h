// What the operator is shown on standard error, written once for aliasidx
// (platform/reasons.cpp) and aliasidx-check: text from outside escaped,
// and what a name is when it is not a file.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/host.h"

// A byte of a line on standard error: itself from 0x20 to 0x7E, else
// "\xNN" (upper-case hex). Names and paths come from CONFIG.SL2, the
// environment and the command line; as they stand, a newline would split
// the line a script reads and an escape sequence would drive the
// terminal. Bytes from 0x80 up are escaped as well: they are the board's
// code page (437 or 850), not the terminal's characters (UTF-8 shows them
// as others, or as nothing), and from 0x80 to 0x9F a terminal of 8-bit
// controls takes them as controls (0x9B opens a sequence as ESC [ does).
// Writes 1 or 4 characters to `out`; gives their count.
inline size_t ShownByte(uint8_t b, char (&out)[4]) {
  if (b >= 0x20 && b < 0x7F) {
    out[0] = static_cast<char>(b);
    return 1;
  }
  const char* digits = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = digits[b >> 4];
  out[3] = digits[b & 0x0F];
  return 4;
}

// What the facts say a name is where it is no file to open ("is a FIFO,
// not a file"); null for a file, or for what the host could not tell.
inline const char* NotAFileCause(const host::PathFacts& facts) {
  switch (facts.Kind) {
    case host::FileKind::Directory: return "is a directory, not a file";
    case host::FileKind::Fifo: return "is a FIFO, not a file";
    case host::FileKind::Device: return "is a device, not a file";
    case host::FileKind::Socket: return "is a socket, not a file";
    default: return nullptr;
  }
}
