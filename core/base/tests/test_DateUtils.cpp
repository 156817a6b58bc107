/*
 * Checks the conversions between calendar fields, text, Unix seconds and TDateTime, a count of
 * days from 1899-12-30 whose fraction is the time of day. Fixed day numbers come first; later
 * tests lean on the encoders to build their input and expected values, so a fault in encoding
 * shows up in them too. The raising encoders and their Try forms share the same range rules. The
 * last test depends on the system clock and the local time zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "core/base/DateUtils.h"
#include "core/platform/Errors.h"

namespace vistrel {
namespace {

TEST(DateUtils, EncodeKnownDays) {
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_DOUBLE_EQ(EncodeDate(2000, 1, 1), 36526.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), 25569.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1, 1, 1), -693593.0);
  EXPECT_DOUBLE_EQ(EncodeDate(2024, 2, 29), 45351.0);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  // 18 hours are 0.75 of a day, so from day zero on the date and time simply add: 36526 + 0.75.
  EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 18, 0, 0, 0), 36526.75);
  // Before 1899-12-30 the time counts forward from midnight of that day.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
}

TEST(DateUtils, InvalidValuesRaise) {
  // Year 0 lies just below year 1, which is accepted, and the February and April dates fail only
  // on the length of the month.
  for (auto [y, m, d] :
       {std::tuple{2023, 2, 29}, {2000, 13, 1}, {2000, 0, 1}, {0, 1, 1}, {10000, 1, 1}, {2000, 4, 31}}) {
    TDateTime dt = 0;
    EXPECT_FALSE(TryEncodeDate(y, m, d, dt)) << y << "-" << m << "-" << d;
    try {
      EncodeDate(y, m, d);
      // Reached only when EncodeDate returns; it does not stop the test, so the remaining dates
      // still run.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Invalid argument to date encode");
    }
  }
  // Each time field is tried at its first value past the range while the others stay at zero.
  TDateTime t = 0;
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));
  EXPECT_THROW(EncodeTime(0, 0, 0, -1), Exception);
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, t));
  // 2000 is divisible by 400 and so a leap year; 1900 is divisible by 100 only and is not.
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(2023, 2), 28);
  // A month outside the calendar gives 0 days, not an exception.
  EXPECT_EQ(DaysInAMonth(2023, 13), 0);
}

TEST(DateUtils, DecodeRoundTripsAndRoundsMilliseconds) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(EncodeDateTime(2026, 12, 17, 23, 59, 59, 999), y, m, d, h, n, s, ms);
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{2026, 12, 17, 23, 59, 59, 999}));
  // This moment is stored as about -1.27. Day and time must be split toward zero; rounding down
  // would give day -2 and about 17:30.
  DecodeDateTime(EncodeDateTime(1899, 12, 29, 6, 30, 0, 5), y, m, d, h, n, s, ms);
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{1899, 12, 29, 6, 30, 0, 5}));
  // A fraction a hair below the next millisecond rounds up to it.
  DecodeTime(EncodeTime(10, 0, 0, 1) - 1e-12, h, n, s, ms);
  // 1e-12 of a day is about 86 nanoseconds, so cutting off the fraction would give 0 here.
  EXPECT_EQ(ms, 1);
  // Every day of a span decodes to the date it was encoded from.
  for (TDateTime dt = EncodeDate(1599, 1, 1); dt < EncodeDate(2401, 1, 1); dt += 1.0) {
    DecodeDate(dt, y, m, d);
    ASSERT_DOUBLE_EQ(EncodeDate(y, m, d), dt);
  }
}

TEST(DateUtils, DayOfWeekSundayIsOne) {
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 17)), 5);  // a Thursday
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);  // a Saturday
  // The time must be dropped, not rounded: 0.9 of a Sunday is still Sunday.
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 3) + 0.9), 1);
  // The day number is negative here, where % in C++ leaves a negative remainder that must be
  // brought back into 1 to 7.
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);  // a Monday
}

TEST(DateUtils, DateOfTimeOfAndUnix) {
  const TDateTime dt = EncodeDateTime(2001, 2, 3, 4, 5, 6, 7);
  EXPECT_DOUBLE_EQ(DateOf(dt), EncodeDate(2001, 2, 3));
  // Taking the large day number away costs the fraction some low bits, hence the tolerance.
  EXPECT_NEAR(TimeOf(dt), EncodeTime(4, 5, 6, 7), 1e-12);
  EXPECT_EQ(DateTimeToUnix(EncodeDate(1970, 1, 2)), 86400);
  EXPECT_DOUBLE_EQ(UnixToDateTime(86400 * 2), EncodeDate(1970, 1, 3));
  // These seconds are no exact fraction of a day, so the way back has to round to the nearest
  // second.
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(1700000000)), 1700000000);
}

TEST(DateUtils, FormatDateTime) {
  // The fields all differ, so a mixed-up specifier changes the text, and most are below ten, which
  // shows whether zeros are padded.
  const TDateTime dt = EncodeDateTime(2026, 3, 7, 9, 5, 4, 32);
  struct {
    const char* format;
    const char* text;
  } cases[] = {
      {"dd.mm.yy hh:nn:ss:zzz", "07.03.26 09:05:04:032"},
      {"dd.mm.yyyy hh:nn:ss:zzz", "07.03.2026 09:05:04:032"},
      {"dd.mm.yyyy  hh:nn:ss:zzz", "07.03.2026  09:05:04:032"},
      {"dd.mm.yyyy hh:nn:ss.zzz", "07.03.2026 09:05:04.032"},
      {"dd.mm.yy hh.nn.ss", "07.03.26 09.05.04"},
      {"dd.mm.yyyy", "07.03.2026"},
      {"yyyymmdd", "20260307"},
      {"yyyymmddhhnnsszzz", "20260307090504032"},
      {"hh:nn", "09:05"},
      {"hh:nn:ss", "09:05:04"},
      {"d.m.yyyy h:n:s z", "7.3.2026 9:5:4 32"},
      {"hh:mm", "09:05"},  // m right after an hour is minutes
      {"mm/dd", "03/07"},
      {"ddd dddd mmm mmmm", "Sat Saturday Mar March"},
      {"ddddd", "07.03.2026"},
      {"DD.MM.YYYY", "07.03.2026"},
      {"\"day\" d 'of' m", "day 7 of 3"},
      {"h:nn am/pm", "9:05 am"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, dt), c.text) << c.format;
  // Midnight's hour is 12 on the twelve-hour clock, and the marker takes its letter case from the
  // format.
  EXPECT_EQ(FormatDateTime("hh AM/PM", EncodeTime(0, 30, 0, 0)), "12 AM");
  EXPECT_EQ(FormatDateTime("h a/p", EncodeTime(13, 0, 0, 0)), "1 p");
  EXPECT_EQ(FormatDateTime("yyyy", EncodeDate(5, 1, 1)), "0005");
}

TEST(DateUtils, NowIsTheLocalWallClock) {
  // The precise real-time clock, as Now reads it: time() may lag behind it by a tick.
  auto seconds = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const time_t before = seconds();
  const TDateTime now = Now();
  const time_t after = seconds();
  tm lb{}, la{};
  localtime_r(&before, &lb);
  localtime_r(&after, &la);
  // time_t has no milliseconds, so the lower bound takes 0 and the upper one 999 to enclose Now.
  const TDateTime lo =
      EncodeDateTime(lb.tm_year + 1900, lb.tm_mon + 1, lb.tm_mday, lb.tm_hour, lb.tm_min, lb.tm_sec, 0);
  const TDateTime hi =
      EncodeDateTime(la.tm_year + 1900, la.tm_mon + 1, la.tm_mday, la.tm_hour, la.tm_min, la.tm_sec, 999);
  EXPECT_GE(now, lo);
  EXPECT_LE(now, hi);
  EXPECT_DOUBLE_EQ(Date(), DateOf(Now()));
}

}  // namespace
}  // namespace vistrel
