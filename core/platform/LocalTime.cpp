/*
 * Turns Unix seconds into local calendar fields through one shared helper, and UTC calendar fields
 * back into seconds with timegm, which ignores the local zone.
 */
#include "core/platform/LocalTime.h"

#include <time.h>

#include <limits>

namespace vistrel {

namespace {

bool FromSeconds(int64_t unixSeconds, int millisecond, TLocalTime& out) {
  // Where time_t is narrower than 64 bits, the cast below would change an out-of-range value into
  // a different moment.
  if (unixSeconds < std::numeric_limits<time_t>::min() || unixSeconds > std::numeric_limits<time_t>::max())
    return false;
  const time_t secs = static_cast<time_t>(unixSeconds);
  tm local{};
  // Nothing has been written to out yet, so a failure leaves the caller's value untouched.
  if (!localtime_r(&secs, &local)) return false;
  out.Year = local.tm_year + 1900;
  out.Month = local.tm_mon + 1;
  out.Day = local.tm_mday;
  out.Hour = local.tm_hour;
  out.Minute = local.tm_min;
  out.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  out.Millisecond = millisecond;
  out.WeekDay = local.tm_wday;
  out.UtcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return true;
}

}  // namespace

TLocalTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  TLocalTime t;
  FromSeconds(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000), t);
  return t;
}

bool LocalTimeOf(int64_t unixSeconds, TLocalTime& out) { return FromSeconds(unixSeconds, 0, out); }

int64_t UnixSecondsOfUtc(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t));
}

}  // namespace vistrel
