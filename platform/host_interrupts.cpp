// The software interrupts answered by a real host (POSIX or Windows), as a
// DOS 6.22 machine without any multitasker would answer them, with the
// clocks taken from the host's local time (platform/host.h, one piece
// per host) and a DOS date of this process's own.
//
// - Probes: the DESQview check reaches the set-date validation and is
//   refused (AL = FFh), enhanced mode AL = 00h, real/standard mode
//   AX = 0001h, DoubleDOS (unknown function E4h) AL = 00h; get version
//   answers 6.22.
// - Giving time back: the host does support it. The release call (INT 2Fh
//   AX = 1680h) sleeps about a millisecond and answers AL = 00h; the idle
//   interrupt and the multitaskers' own calls sleep the same.
// - Clocks: ticks since local midnight at 1,193,180 / 65,536 Hz, as the PC
//   timer counts them, and the time of day with hundredths. A run of equal
//   readings of one clock is cut short: after one repeat, a reading that
//   would equal the last one first sleeps until that clock's next step
//   (see LastReading). The waits see the values a DOS clock would give,
//   and their busy poll for the first clock edge costs no processor time.
//   Clock jumps (daylight saving, NTP steps) may end a wait early; no
//   reading can hang, since each sleep is bounded by the next step and the
//   value is taken again after it.
// - Date: a file utility must never set the machine's clock, so the DOS
//   date is the host's local date plus an offset in days, kept in this
//   process only. Set date validates as DOS does.
// - The user's break is acted on at each clock reading (CheckBreak).
#include "platform/interrupts.h"

#include "platform/host.h"
#include "platform/runtime.h"

namespace {

// PIT input 1,193,180 Hz divided by 65,536: ticks = us * 1193180 / 65536e6.
constexpr int64_t kTickNumerator = 1193180;
constexpr int64_t kTickDenominator = 65536000000;
constexpr uint32_t kLastTickOfDay = 1573039;  // the day has 1,573,040
constexpr int64_t kReleaseSleepMicros = 1000;  // about a millisecond

uint32_t TicksOf(int64_t microsOfDay) {
  int64_t ticks = microsOfDay * kTickNumerator / kTickDenominator;
  return ticks > kLastTickOfDay ? kLastTickOfDay : static_cast<uint32_t>(ticks);
}

// Microseconds from microsOfDay until the tick count steps past `ticks`.
int64_t MicrosToNextTick(uint32_t ticks, int64_t microsOfDay) {
  if (ticks >= kLastTickOfDay) return host::kMicrosPerDay - microsOfDay;
  int64_t next = ((static_cast<int64_t>(ticks) + 1) * kTickDenominator + kTickNumerator - 1) /
                 kTickNumerator;
  return next - microsOfDay;
}

// --- State of this process -----------------------------------------------

// The local date at start-up: the first tick-service reading compares with
// it for the midnight flag.
int64_t gTickServiceDay = host::ReadLocalNow().DayNumber;
// Days between the emulated DOS date and the host's local date.
int64_t gDateOffset = 0;

// The last value each clock handed out, and whether it has been handed
// out twice in a row. A reading equal to the last one comes back at once
// the first time, as a DOS clock polled again within its step would; only
// a further equal reading sleeps until the clock's next step. Were the
// first repeat to sleep too, a wait that starts right after another has
// ended (the retries of a lock) would take its reference reading a whole
// step late and then wait for one more step as its edge: a wait of 9
// ticks would last 11 steps where DOS takes 10. With one repeat let
// through, a wait starts on the reading the previous one ended with, and
// still no run of equal readings spins.
struct LastReading {
  bool Have = false;
  int64_t Value = 0;
  bool Repeated = false;
};

LastReading gTickService;
LastReading gTickCounter;
LastReading gDosTime;

// Whether `value` may be handed out now; false means sleep to the next
// step and read again. Notes the value when it is handed out.
bool MayHandOut(LastReading& last, int64_t value) {
  if (last.Have && value == last.Value) {
    if (last.Repeated) return false;
    last.Repeated = true;
    return true;
  }
  last.Have = true;
  last.Value = value;
  last.Repeated = false;
  return true;
}

// A reading of the tick count under the rule above.
uint32_t ReadTicks(LastReading& last, host::LocalNow& now) {
  for (;;) {
    CheckBreak();
    now = host::ReadLocalNow();
    uint32_t ticks = TicksOf(now.MicrosOfDay);
    if (MayHandOut(last, ticks)) return ticks;
    host::SleepMicros(MicrosToNextTick(ticks, now.MicrosOfDay));
  }
}

// INT 1Ah AH = 00h: CX:DX ticks since midnight, AL the midnight flag. The
// flag is 1 on the first reading of a new local date. DOS, not having seen
// the flag, would not have moved its date, so the emulated date stays
// where it was (one day off the offset); the caller moves it on.
void TickService(Registers& r) {
  host::LocalNow now{};
  uint32_t ticks = ReadTicks(gTickService, now);
  uint8_t flag = 0;
  if (now.DayNumber != gTickServiceDay) {
    gTickServiceDay = now.DayNumber;
    gDateOffset -= 1;
    flag = 1;
  }
  r.CX = static_cast<uint16_t>(ticks >> 16);
  r.DX = static_cast<uint16_t>(ticks);
  r.AX = MakeWord(HighByte(r.AX), flag);
}

// INT 21h AH = 2Ch: CH hour, CL minute, DH second, DL hundredths.
void GetTime(Registers& r) {
  host::LocalNow now{};
  for (;;) {
    CheckBreak();
    now = host::ReadLocalNow();
    int64_t stamp = ((static_cast<int64_t>(now.Hour) * 60 + now.Minute) * 60 + now.Second) * 100 +
                    now.Hundredths;
    if (MayHandOut(gDosTime, stamp)) break;
    host::SleepMicros(10000 - now.MicrosOfDay % 10000);
  }
  r.CX = MakeWord(static_cast<uint8_t>(now.Hour), static_cast<uint8_t>(now.Minute));
  r.DX = MakeWord(static_cast<uint8_t>(now.Second), static_cast<uint8_t>(now.Hundredths));
}

bool LeapYear(unsigned year) { return year % 4 == 0; }

unsigned DaysIn(unsigned year, unsigned month) {
  static const unsigned kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month];
}

// INT 21h AH = 2Ah: CX year, DH month, DL day, AL day of the week (0 is
// Sunday).
void GetDate(Registers& r) {
  int64_t days = host::ReadLocalNow().DayNumber + gDateOffset;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (weekday < 0) weekday += 7;
  r.CX = static_cast<uint16_t>(year);
  r.DX = MakeWord(static_cast<uint8_t>(month), static_cast<uint8_t>(day));
  r.AX = MakeWord(HighByte(r.AX), static_cast<uint8_t>(weekday));
}

// INT 21h AH = 2Bh: CX year, DH month, DL day. DOS accepts 1980 to 2099
// and leap days in every fourth year; an invalid date answers AL = FFh
// and changes nothing. The DESQview check lands here with year 4445h.
void SetDate(Registers& r) {
  unsigned year = r.CX, month = HighByte(r.DX), day = LowByte(r.DX);
  bool valid = year >= 1980 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 &&
               day <= DaysIn(year, month);
  if (!valid) {
    r.AX = MakeWord(HighByte(r.AX), 0xFF);
    return;
  }
  gDateOffset = DaysFromCivil(year, month, day) - host::ReadLocalNow().DayNumber;
  r.AX = MakeWord(HighByte(r.AX), 0x00);
}

void GiveTimeBack() { host::SleepMicros(kReleaseSleepMicros); }

void DosFunction(Registers& r) {
  switch (HighByte(r.AX)) {
    case 0x2A:
      GetDate(r);
      break;
    case 0x2B:
      SetDate(r);
      break;
    case 0x2C:
      GetTime(r);
      break;
    case 0x30:
      // DOS 6.22: AL major, AH minor; BH the OEM number, BL:CX no serial.
      r.AX = MakeWord(22, 6);
      r.BX = 0xFF00;
      r.CX = 0x0000;
      break;
    case 0xEE:
      // DoubleDOS's give-away-time; unknown to DOS, but time goes back.
      if (LowByte(r.AX) == 0x01) GiveTimeBack();
      r.AX = MakeWord(HighByte(r.AX), 0x00);
      break;
    default:
      // E4h (DoubleDOS status) and every other unknown function.
      r.AX = MakeWord(HighByte(r.AX), 0x00);
      break;
  }
}

void Multiplex(Registers& r) {
  switch (r.AX) {
    case 0x1600:  // no Windows enhanced mode
      r.AX = 0x1600;
      break;
    case 0x4680:  // no Windows real or standard mode
      r.AX = 0x0001;
      break;
    case 0x1680:  // release time slice: supported
      GiveTimeBack();
      r.AX = 0x1600;
      break;
    default:
      break;
  }
}

}  // namespace

void Intr(uint8_t number, Registers& regs) {
  switch (number) {
    case 0x21:
      DosFunction(regs);
      break;
    case 0x2F:
      Multiplex(regs);
      break;
    case 0x1A:
      if (HighByte(regs.AX) == 0x00) TickService(regs);
      break;
    case 0x15:
      // DESQview's give-up-time; a plain BIOS answers AH = 86h
      // (unsupported), but the host gives the time back all the same.
      if (regs.AX == 0x1000) {
        GiveTimeBack();
        regs.AX = MakeWord(0x86, LowByte(regs.AX));
      }
      break;
    case 0x28:
      GiveTimeBack();
      break;
    default:
      break;
  }
}

// The counter at 0040:006C: the same ticks as the tick service, but
// reading it never hands out the midnight flag.
uint32_t ReadTickCounter() {
  host::LocalNow now{};
  uint32_t ticks = ReadTicks(gTickCounter, now);
  return ticks;
}

// The host has no interrupt flag to set.
void EnableInterrupts() {}
