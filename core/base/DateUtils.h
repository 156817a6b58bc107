#pragma once
// Calendar helpers on TDateTime (days since 1899-12-30, the time of day as the
// fraction): the local wall clock, encoding and decoding of dates and times, and
// FormatDateTime with the class library's format letters that log lines, file
// names and packets use ("dd.mm.yy hh:nn:ss:zzz", "yyyymmdd", "hh:nn" ...).
#include <cstdint>
#include <string>

namespace vistrel {

// A date-time as the class library keeps it: days since 1899-12-30, time as the fraction.
using TDateTime = double;
constexpr int64_t kMSecsPerDay = 86400000;
constexpr int64_t kDateDelta = 693594;      // days from 0001-01-01 (day 1) to 1899-12-30
constexpr double kMaxDateTime = 2958466.0;  // 10000-01-01, the first day past the range

// 64-bit milliseconds in which 0001-01-01 00:00:00.000 is day 1. A date-time that is
// not a number or lies outside the years 1 to 9999 raises "Invalid date-time value".
// The fraction rounds to the nearest millisecond, halves to the even one.
int64_t DateTimeToMSecs(TDateTime dt);
// Whether the date-time lies in the years 1 to 9999 (not a number: false).
bool IsValidDateTime(TDateTime dt);
TDateTime MSecsToDateTime(int64_t msecs);

// The local wall-clock date and time (with milliseconds), its date part and its time part.
TDateTime Now();
TDateTime Date();
TDateTime Time();

bool IsLeapYear(int year);
// 28..31; 0 for a month outside 1..12.
int DaysInAMonth(int year, int month);

// Years 1..9999. Invalid values raise "Invalid argument to date encode" and
// "Invalid argument to time encode"; the Try forms return false instead.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
TDateTime EncodeDate(int year, int month, int day);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

// As the class library decodes: the time of day is the fraction's distance from
// midnight rounded to whole milliseconds, also for dates before 1899-12-30.
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec);

// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime dt);

// The whole days and the time of day.
TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);

// Seconds since 1970-01-01 00:00 read as a date-time without any zone shift, and back.
TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime dt);

// Format letters (case-insensitive): d dd (day), ddd dddd (English day names),
// ddddd (dd.mm.yyyy), m mm (month; minutes right after an hour), mmm mmmm (English
// month names), yy yyyy, h hh, n nn (minutes), s ss, z zzz (milliseconds), am/pm
// and a/p (12-hour clock), text in "..." or '...' kept as it is; every other
// character, "." ":" "/" " " included, is copied.
std::string FormatDateTime(const std::string& format, TDateTime dt);

}  // namespace vistrel
