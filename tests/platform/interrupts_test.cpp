// The DOS date the interrupts keep over the host's clock, on a clock this
// test sets, so the turn of midnight comes when the test wants it.
#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/interrupts.h"

namespace {

// Constant-initialised, so the interrupts' start-up reading of the day
// (made before any test runs) finds this day.
host::LocalNow gNow{DaysFromCivil(1999, 12, 31), 23 * 3600 * host::kMicrosPerSecond, 1999, 12, 31, 23, 0, 0, 0};

void SetClock(int year, int month, int day, int hour, int minute, int second) {
  gNow = host::LocalNow{};
  gNow.Year = year;
  gNow.Month = month;
  gNow.Day = day;
  gNow.Hour = hour;
  gNow.Minute = minute;
  gNow.Second = second;
  gNow.DayNumber = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  gNow.MicrosOfDay = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * host::kMicrosPerSecond;
}

struct Date {
  unsigned Year, Month, Day;
  friend bool operator==(const Date&, const Date&) = default;
};

Date DosDate() {
  Registers r;
  r.AX = 0x2A00;
  Intr(kDosInterrupt, r);
  return Date{r.CX, HighByte(r.DX), LowByte(r.DX)};
}

uint8_t SetDosDate(unsigned year, unsigned month, unsigned day) {
  Registers r;
  r.AX = 0x2B00;
  r.CX = static_cast<uint16_t>(year);
  r.DX = MakeWord(static_cast<uint8_t>(month), static_cast<uint8_t>(day));
  Intr(kDosInterrupt, r);
  return LowByte(r.AX);
}

// The tick service's midnight flag.
uint8_t MidnightFlag() {
  Registers r;
  r.AX = 0x0000;
  Intr(0x1A, r);
  return LowByte(r.AX);
}

}  // namespace

// The host's clock, as this test has set it; a sleep moves it on.
host::LocalNow host::ReadLocalNow() { return gNow; }
void host::SleepMicros(int64_t micros) { gNow.MicrosOfDay += micros < 1 ? 1 : micros; }

// On the first tick reading of a new day the flag is 1 and the DOS date
// stays on the day before, as DOS's own date would until it saw the flag;
// the caller moves it on (AdvanceDate). A date set meanwhile counts from
// the new day.
TEST(DosDateAtMidnight, TheFlaggedReadingHoldsTheDateBackOneDay) {
  SetClock(1999, 12, 31, 23, 59, 58);
  EXPECT_EQ(MidnightFlag(), 0);
  EXPECT_EQ(SetDosDate(1999, 12, 31), 0x00);
  EXPECT_EQ(DosDate(), (Date{1999, 12, 31}));

  SetClock(2000, 1, 1, 0, 0, 1);
  EXPECT_EQ(MidnightFlag(), 1);
  EXPECT_EQ(DosDate(), (Date{1999, 12, 31}));
  EXPECT_EQ(MidnightFlag(), 0);
  EXPECT_EQ(DosDate(), (Date{1999, 12, 31}));

  SetClock(2000, 1, 1, 12, 0, 0);
  EXPECT_EQ(SetDosDate(2000, 2, 29), 0x00);
  EXPECT_EQ(DosDate(), (Date{2000, 2, 29}));
  SetClock(2000, 1, 2, 0, 0, 5);
  EXPECT_EQ(MidnightFlag(), 1);
  EXPECT_EQ(DosDate(), (Date{2000, 2, 29}));
}
