// Length-prefixed text, the board's string form in memory and on disk:
// one length byte, then up to 255 characters. Fixed size, never allocates.
#pragma once
#include <cstddef>
#include <cstdint>

struct PString {
  uint8_t Length = 0;
  char Chars[255] = {};
};

// Replaces s with the first min(n, 255) characters of text.
void PAssign(PString& s, const char* text, size_t n);
void PAssign(PString& s, const char* zeroTerminated);
// Appends as much of text as still fits in 255 characters.
void PAppend(PString& s, const char* text, size_t n);
void PAppend(PString& s, const char* zeroTerminated);
void PAppend(PString& s, const PString& tail);
// Appends the decimal form of v, no leading blanks or zeros.
void PAppendNumber(PString& s, int64_t v);

// A stored length-prefixed field of `capacity` characters at `field`
// (field[0] is the length byte): the length actually usable, never beyond
// the field, whatever the stored length byte says.
inline uint8_t FieldLength(const uint8_t* field, uint8_t capacity) {
  return field[0] > capacity ? capacity : field[0];
}
