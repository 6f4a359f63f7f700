// Little-endian field access for the board's fixed file layouts.
// Every on-disk structure is read and written through these, at named
// offsets; no struct is ever laid over a buffer.
#pragma once
#include <cstdint>

inline uint8_t GetByte(const uint8_t* p, uint32_t at) { return p[at]; }
inline void PutByte(uint8_t* p, uint32_t at, uint8_t v) { p[at] = v; }

inline uint16_t GetWord(const uint8_t* p, uint32_t at) {
  return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}
inline void PutWord(uint8_t* p, uint32_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline uint32_t GetLong(const uint8_t* p, uint32_t at) {
  return static_cast<uint32_t>(p[at]) | (static_cast<uint32_t>(p[at + 1]) << 8) |
         (static_cast<uint32_t>(p[at + 2]) << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}
inline void PutLong(uint8_t* p, uint32_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
  p[at + 2] = static_cast<uint8_t>(v >> 16);
  p[at + 3] = static_cast<uint8_t>(v >> 24);
}

inline int16_t GetInt16(const uint8_t* p, uint32_t at) { return static_cast<int16_t>(GetWord(p, at)); }
inline int32_t GetInt32(const uint8_t* p, uint32_t at) { return static_cast<int32_t>(GetLong(p, at)); }
inline void PutInt32(uint8_t* p, uint32_t at, int32_t v) { PutLong(p, at, static_cast<uint32_t>(v)); }
