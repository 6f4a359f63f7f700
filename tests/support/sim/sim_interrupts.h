// The simulated interrupts, for tests of what the host never answers: a
// multitasker, an old DOS, a midnight flag, a clock at a chosen reading.
// Tests link the simulated interrupts instead of the host's and script the answers
// here; every interrupt issued is recorded with its registers on entry.
//
// After Reset() the machine is plain DOS 6.22 without any multitasker and
// without a host that supports the release-time-slice call (INT 2Fh
// AX = 1680h leaves AL = 80h), dated 15 June 1994. Each clock answers its
// queued readings in order; once its queue is empty it steps on by itself
// by one step per reading (a tick, or a hundredth), so no wait can hang.
// The tick counts wrap at 1,573,040 to 0, the tick service then with its
// midnight flag 1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/interrupts.h"

namespace siminterrupts {

// One call into the simulated platform, in the order made.
struct Call {
  bool CounterRead = false;  // a read of the tick counter, not an interrupt
  uint8_t Number = 0;        // interrupt number
  Registers In;              // registers on entry
};

struct Date {
  uint16_t Year = 0;
  uint8_t Month = 0;
  uint8_t Day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// One DOS set-date call (INT 21h AH = 2Bh) as asked, and whether DOS's
// validation accepted it (year 1980..2099, month 1..12, day in month).
struct DateSet {
  Date Asked;
  bool Accepted = false;
};

void Reset();

// --- Probe answers ----------------------------------------------------
// INT 21h AX = 2B01h with CX:DX = 'DESQ': AL. FFh (default) means no
// DESQview: the call then goes to set-date and is refused there.
void SetDesqviewAnswer(uint8_t al);
// INT 2Fh AX = 1600h: AL (default 00h).
void SetWindowsEnhancedAnswer(uint8_t al);
// INT 21h AH = 30h: AL major, AH minor (default 6.22).
void SetDosVersion(uint8_t major, uint8_t minor);
// INT 2Fh AX = 4680h: AX (default 0001h, absent).
void SetWindowsStandardAnswer(uint16_t ax);
// INT 21h AH = E4h: AL (default 00h, absent).
void SetDoubleDosAnswer(uint8_t al);
// INT 2Fh AX = 1680h: AL (default 80h, unsupported; 00h supported).
void SetReleaseAnswer(uint8_t al);

// --- Clocks -----------------------------------------------------------
// INT 1Ah AH = 00h: CX:DX = count, AL = midnight flag.
void QueueTickService(uint32_t count, uint8_t midnightFlag = 0);
void QueueTickService(std::initializer_list<uint32_t> counts);  // flags 0
// INT 21h AH = 2Ch: DL = hundredths (the rest of the time steps along).
void QueueDosHundredths(std::initializer_list<uint8_t> hundredths);
// The counter at 0040:006C.
void QueueTickCounter(std::initializer_list<uint32_t> counts);
// Readings taken so far of each clock, queued or not.
size_t TickServiceReadings();
size_t DosTimeReadings();
size_t TickCounterReadings();

// --- Date ---------------------------------------------------------------
// Sets the DOS date as the machine has it, without DOS's validation.
void SetDate(uint16_t year, uint8_t month, uint8_t day);
Date CurrentDate();
const std::vector<DateSet>& DatesSet();

// --- Record -------------------------------------------------------------
const std::vector<Call>& Calls();
void ClearCalls();
// Calls of interrupt `number` entered with AX = ax.
size_t CountCalls(uint8_t number, uint16_t ax);

// The interrupt flag. The give-up calls (INT 15h AX = 1000h, INT 21h
// AX = EE01h, INT 2Fh AX = 1680h, INT 28h) return with interrupts masked,
// as some multitaskers do; only EnableInterrupts sets the flag again.
bool InterruptsEnabled();
size_t EnableInterruptsCount();

}  // namespace siminterrupts
