// The Windows host's local clock. The local date and time are taken once
// (GetLocalTime) and carried on by the performance counter, a monotonic
// clock with a resolution far below the tick's 54.9 ms: the system time
// itself moves in steps of about 15.6 ms on most machines, too coarse for
// DOS's hundredths, and may be set back under a running wait. The day
// still changes at local midnight (the counter runs on past it); a change
// of the system clock or of daylight saving time during a run is not
// followed, which a run of seconds or minutes never notices.
#include <windows.h>

#include "platform/host.h"

namespace {

struct Anchor {
  bool Taken = false;
  int64_t Micros = 0;  // local time at the anchor, in microseconds since 1970-01-01
  LARGE_INTEGER Counter{};
  LARGE_INTEGER Frequency{};
};

Anchor anchor;

void TakeAnchor() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  QueryPerformanceFrequency(&anchor.Frequency);
  QueryPerformanceCounter(&anchor.Counter);
  int64_t day = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  anchor.Micros = day * host::kMicrosPerDay +
                  ((static_cast<int64_t>(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * host::kMicrosPerSecond +
                  static_cast<int64_t>(st.wMilliseconds) * 1000;
  anchor.Taken = true;
}

}  // namespace

host::LocalNow host::ReadLocalNow() {
  if (!anchor.Taken) TakeAnchor();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  int64_t ticks = counter.QuadPart - anchor.Counter.QuadPart;
  int64_t frequency = anchor.Frequency.QuadPart > 0 ? anchor.Frequency.QuadPart : 1;
  // Whole seconds and the rest apart, so that a long run cannot overflow.
  int64_t elapsed = ticks / frequency * host::kMicrosPerSecond + ticks % frequency * host::kMicrosPerSecond / frequency;
  int64_t micros = anchor.Micros + elapsed;
  host::LocalNow now{};
  now.DayNumber = micros / host::kMicrosPerDay;
  now.MicrosOfDay = micros % host::kMicrosPerDay;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(now.DayNumber, year, month, day);
  now.Year = static_cast<int>(year);
  now.Month = static_cast<int>(month);
  now.Day = static_cast<int>(day);
  int64_t seconds = now.MicrosOfDay / host::kMicrosPerSecond;
  now.Hour = static_cast<int>(seconds / 3600);
  now.Minute = static_cast<int>(seconds / 60 % 60);
  now.Second = static_cast<int>(seconds % 60);
  now.Hundredths = static_cast<int>(now.MicrosOfDay % host::kMicrosPerSecond / 10000);
  return now;
}

// Sleep counts in milliseconds; the time-slice release is a Sleep(1).
void host::SleepMicros(int64_t micros) {
  int64_t millis = (micros + 999) / 1000;
  if (millis < 1) millis = 1;
  Sleep(static_cast<DWORD>(millis));
}
