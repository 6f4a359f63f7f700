// Length-prefixed text: every operation keeps to the 255 characters that
// the length byte can count and never writes past Chars.
#include "platform/text.h"

#include <cstring>

void PAssign(PString& s, const char* text, size_t n) {
  s.Length = 0;
  PAppend(s, text, n);
}

void PAssign(PString& s, const char* zeroTerminated) { PAssign(s, zeroTerminated, std::strlen(zeroTerminated)); }

void PAppend(PString& s, const char* text, size_t n) {
  size_t room = sizeof s.Chars - s.Length;
  if (n > room) n = room;
  if (n > 0) std::memmove(s.Chars + s.Length, text, n);
  s.Length = static_cast<uint8_t>(s.Length + n);
}

void PAppend(PString& s, const char* zeroTerminated) { PAppend(s, zeroTerminated, std::strlen(zeroTerminated)); }

void PAppend(PString& s, const PString& tail) {
  // A copy first: tail may be s itself.
  PString copy = tail;
  PAppend(s, copy.Chars, copy.Length);
}

void PAppendNumber(PString& s, int64_t v) {
  char digits[24];
  size_t n = 0;
  // Work in unsigned so that the most negative value has a magnitude too.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) digits[n++] = '-';
  char text[24];
  for (size_t i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  PAppend(s, text, n);
}
