// The POSIX host's local clock: the wall clock (CLOCK_REALTIME) in local
// time, and nanosleep.
#include <time.h>

#include "platform/host.h"

host::LocalNow host::ReadLocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  host::LocalNow now{};
  now.Year = local.tm_year + 1900;
  now.Month = local.tm_mon + 1;
  now.Day = local.tm_mday;
  now.Hour = local.tm_hour;
  now.Minute = local.tm_min;
  // A leap second (60) belongs to the day's last second.
  now.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  now.Hundredths = static_cast<int>(ts.tv_nsec / 10000000);
  now.DayNumber = DaysFromCivil(now.Year, static_cast<unsigned>(now.Month),
                                static_cast<unsigned>(now.Day));
  now.MicrosOfDay = ((static_cast<int64_t>(now.Hour) * 60 + now.Minute) * 60 + now.Second) *
                        host::kMicrosPerSecond +
                    ts.tv_nsec / 1000;
  return now;
}

void host::SleepMicros(int64_t micros) {
  if (micros < 1) micros = 1;
  timespec d{};
  d.tv_sec = static_cast<time_t>(micros / host::kMicrosPerSecond);
  d.tv_nsec = static_cast<long>((micros % host::kMicrosPerSecond) * 1000);
  // An interrupted sleep simply ends early: the caller reads the clock
  // again and, for a break, CheckBreak acts on it.
  nanosleep(&d, nullptr);
}
