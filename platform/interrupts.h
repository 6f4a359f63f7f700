// Software interrupts of DOS, the BIOS and the multitaskers, as register
// sets in and out, and the BIOS data area's tick counter. The host answers
// as a machine without any multitasker would (host_interrupts.cpp); tests script
// the answers (tests/support/sim/).
#pragma once
#include <cstdint>

// The DOS services' interrupt (INT 21h).
constexpr uint8_t kDosInterrupt = 0x21;

struct Registers {
  uint16_t AX = 0, BX = 0, CX = 0, DX = 0, SI = 0, DI = 0, ES = 0;
};

inline uint8_t HighByte(uint16_t w) { return static_cast<uint8_t>(w >> 8); }
inline uint8_t LowByte(uint16_t w) { return static_cast<uint8_t>(w); }
inline uint16_t MakeWord(uint8_t high, uint8_t low) { return static_cast<uint16_t>((high << 8) | low); }

// Issues INT number with the registers; the answer comes back in them.
void Intr(uint8_t number, Registers& regs);

// The 32-bit tick count at 0040:006C.
uint32_t ReadTickCounter();

// The processor's interrupt-enable instruction.
void EnableInterrupts();
