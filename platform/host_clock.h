// The host's local clock, the one thing the software interrupts of a real
// host (platform/host_interrupts.cpp) need from it: the local date and time
// now, and a sleep. One piece per host: platform/host/clock.cpp (POSIX),
// platform/win32/clock.cpp (Windows). The date arithmetic is the same
// everywhere and lives here.
#pragma once
#include <cstdint>

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

struct LocalNow {
  int64_t DayNumber;        // days since 1970-01-01 of the local date
  int64_t MicrosOfDay;      // since local midnight
  int Year, Month, Day;     // local date
  int Hour, Minute, Second, Hundredths;
};

// The local date and time now.
LocalNow ReadLocalNow();

// Sleeps about `micros` microseconds (at least one); a break may end it
// early, and the caller reads the clock again.
void SleepMicros(int64_t micros);

// Days since 1970-01-01 of a proleptic Gregorian date.
inline int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

inline void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}
