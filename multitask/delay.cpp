// The tick delay, the system's only wait, by one of three clocks, and the
// DOS date kept right across midnight when the BIOS tick service is the
// clock. Every routine has the same shape: a busy poll for the first clock
// edge (so counting starts on a step), then polling cycles that each give
// the time slice back before reading the clock. Nothing is allocated and
// nothing is kept between calls.
#include "multitask/multitask.h"

#include "platform/console.h"
#include "platform/interrupts.h"

uint16_t DaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

constexpr uint8_t kTimeOfDayInt = 0x1A;
constexpr uint16_t kReadTickCount = 0x0000;
constexpr uint16_t kDosGetDate = 0x2A00;
constexpr uint16_t kDosSetDate = 0x2B00;
constexpr uint16_t kDosGetTime = 0x2C00;

// The BIOS counts 1,573,040 ticks a day (1800B0h) and then starts again
// at 0. The last count of a day is 1800AFh, so the low word of any count
// in the day's final 176 ticks is below 00B0h.
constexpr uint32_t kTicksPerDay = 0x1800B0;
constexpr uint16_t kDayEndLowWord = 0x00B0;

// Only a flag of exactly 1 means midnight passed. The BIOS hands the flag
// out once, so DOS will not see it and move its date: it is done here.
uint16_t ReadTickService() {
  Registers r;
  r.AX = kReadTickCount;
  Intr(kTimeOfDayInt, r);
  if (LowByte(r.AX) == 1) AdvanceDate();
  return r.DX;
}

uint8_t ReadHundredths() {
  Registers r;
  r.AX = kDosGetTime;
  Intr(kDosInterrupt, r);
  return LowByte(r.DX);
}

// Ticks that passed between two tick-service readings, from their low
// words only. A low word below the previous one has two causes, told
// apart by the forward distance modulo 65536:
// - the hourly wrap past FFFFh: the distance is the real one and small
//   (the readings are one time slice apart);
// - the reset to 0 at midnight: counted modulo 65536 it would look like
//   some 65,000 ticks and end any wait at once. When the previous reading
//   lay in the day's final 176 ticks (the regular case, readings being a
//   time slice apart), the ticks up to the day's end plus those since
//   midnight are exact.
// Any other step down (a reading that came seconds late across midnight,
// or a clock set back) counts the rest of the previous reading's block of
// 65536, the day's final 176 ticks and those since midnight: exact when
// that block was the day's last full one, and in every case enough to end
// the wait rather than hold it. Each step down counts at least one tick,
// so no clock can hold a wait.
int32_t TickServiceTicksBetween(uint16_t last, uint16_t cur) {
  if (cur >= last) return cur - last;
  uint16_t forward = static_cast<uint16_t>(cur - last);
  if (forward < 0x8000) return forward;
  if (last < kDayEndLowWord) return (kDayEndLowWord - last) + cur;
  return forward + kDayEndLowWord;
}

// BIOS tick service: counts the steps of the low word from the first edge.
// The count left is kept in 32 bits: one large step must not wrap it back
// to a positive 16-bit value and prolong the wait. A count of 0 or less
// still waits for one edge and one polling cycle.
void DelayByTickService(int16_t n) {
  int32_t left = n;
  uint16_t first = ReadTickService();
  uint16_t last;
  do {
    last = ReadTickService();
  } while (last == first);
  do {
    GiveUpTimeSlice();
    uint16_t cur = ReadTickService();
    left -= TickServiceTicksBetween(last, cur);
    last = cur;
  } while (left > 0);
}

// DOS time: ticks become hundredths (a tick is about 5.49 of them) in
// 16-bit arithmetic; only the hundredths are compared, so the time
// between two readings counts modulo one second. The hundredths left are
// counted down in 32 bits: a count near -32768 must not wrap to a large
// positive one after the first cycle and hold the node for minutes.
void DelayByDosTime(int16_t n) {
  int32_t left = static_cast<int16_t>(5 * n + n / 2);
  uint8_t first = ReadHundredths();
  uint8_t last;
  do {
    last = ReadHundredths();
  } while (last == first);
  do {
    GiveUpTimeSlice();
    uint8_t cur = ReadHundredths();
    if (cur >= last) {
      left -= cur - last;
    } else {
      left -= (100 - last) + cur;  // the second turned over
    }
    last = cur;
  } while (left > 0);
}

// BIOS tick counter: waits until the counter reaches base + n. The BIOS
// resets it to 0 at midnight; a counter found below the previous reading
// is taken as that reset and the goal moves back by one day's ticks, so
// the wait still ends about n ticks after the edge instead of waiting for
// the counter to climb back. A clock set back is taken the same way and
// ends the wait early; it cannot hold it.
void DelayByTickCounter(int16_t n) {
  uint32_t start = ReadTickCounter();
  uint32_t base;
  do {
    base = ReadTickCounter();
  } while (base == start);
  int64_t goal = static_cast<int64_t>(static_cast<int32_t>(base)) + n;
  uint32_t prev = base;
  uint32_t cur;
  do {
    GiveUpTimeSlice();
    cur = ReadTickCounter();
    if (cur < prev) goal -= kTicksPerDay;
    prev = cur;
  } while (static_cast<int64_t>(static_cast<int32_t>(cur)) < goal);
}

}  // namespace

// Flushes standard output first, so that an operator watching a waiting
// node sees every line so far; the lines flushed were untested writes, so
// a failure here passes silently as theirs would. Any TimerMethod other
// than 0, 1 or 2 means no wait at all: no clock read, no time slice given.
// The user's break is acted on at each clock reading (the platform's
// clocks call CheckBreak).
void DelayTicks(int16_t n) {
  switch (TimerMethod) {
    case 0:
      ConsoleFlush();
      DelayByTickService(n);
      break;
    case 1:
      ConsoleFlush();
      DelayByDosTime(n);
      break;
    case 2:
      ConsoleFlush();
      DelayByTickCounter(n);
      break;
    default:
      break;
  }
}

// One day on from the DOS date. Every fourth year is a leap year, with no
// exception for centuries (2100 included), as DOS counts. A month outside
// 1..12 cannot come from DOS; such a date is left alone rather than used
// as an index. The outcome of the set-date call is not examined.
void AdvanceDate() {
  Registers r;
  r.AX = kDosGetDate;
  Intr(kDosInterrupt, r);
  uint16_t year = r.CX;
  uint8_t month = HighByte(r.DX);
  unsigned day = LowByte(r.DX);
  if (month < 1 || month > 12) return;
  DaysInMonth[2] = (year % 4 == 0) ? 29 : 28;
  ++day;
  if (day > DaysInMonth[month]) {
    day = 1;
    ++month;
  }
  if (month > 12) {
    month = 1;
    ++year;
  }
  Registers set;
  set.AX = kDosSetDate;
  set.CX = year;
  set.DX = MakeWord(month, static_cast<uint8_t>(day));
  Intr(kDosInterrupt, set);
}
