#pragma once
// The local wall clock: the system's clock read in the local time zone (TZ, else
// /etc/localtime). Time stamps that are stored or shown use it; elapsed time and
// time-outs never do (they run on the monotonic clock, see Clock.h).
#include <cstdint>

namespace vistrel {

struct TLocalTime {
  int Year = 0;    // 1970 ...
  int Month = 0;   // 1..12
  int Day = 0;     // 1..31
  int Hour = 0;    // 0..23
  int Minute = 0;  // 0..59
  int Second = 0;  // 0..59: a leap second reads as 59
  int Millisecond = 0;
  int WeekDay = 0;           // 0 = Sunday ... 6 = Saturday
  int UtcOffsetMinutes = 0;  // of the zone at that moment, east of UTC positive (+60 for CET)
};

// Now, with milliseconds.
TLocalTime LocalNow();
// A moment in seconds since 1970-01-01 00:00 UTC (a file's time, a date a peer sent)
// in the local time zone; false when the system cannot represent it.
bool LocalTimeOf(int64_t unixSeconds, TLocalTime& out);
// A calendar moment given in UTC (a date a peer sent) in seconds since 1970-01-01
// 00:00 UTC; fields out of range carry over (hour 24 is the next day's 0).
int64_t UnixSecondsOfUtc(int year, int month, int day, int hour, int minute, int second);

}  // namespace vistrel
