/*
 * Converts between calendar fields, TDateTime values, Unix seconds and formatted text. Encoding
 * checks the fields, turns the date into a day number and adds the time as a fraction. Decoding
 * runs the other way through one integer stamp, the milliseconds from DateTimeToMSecs, which
 * SplitStamp cuts into day number and time of day. Because the range check and the rounding sit in
 * that one step, date, time and weekday taken from the same value agree. FormatDateTime builds on
 * the decoders and walks its format string twice.
 */
#include "core/base/DateUtils.h"

#include <cmath>

#include "core/platform/Errors.h"
#include "core/platform/LocalTime.h"

namespace vistrel {

namespace {

// 0001-01-01 is day 1; 1970-01-01 is day 719163.
constexpr int64_t kUnixDayNumber = 719163;

// Rounds toward negative infinity where plain division rounds toward zero, so the remainder left
// for the caller is not negative with a positive divisor: FloorDiv(-1, 400) is -1, leaving 399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. 2024-02-29 becomes year 2023 with day-of-year 337 + 28 = 365.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years always hold 146097 days; 719468 is the distance from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days so that dividing by 365 gives the year. On the era's
  // last day, 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would
  // be 400, a year too far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0, since five months from March span 153 days. Day-of-year 365 gives
  // 1827 / 153 = 11, February, and the day is 365 - 337 + 1 = 29.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (m <= 2));
  month = m;
  day = d;
}

// Day number (0001-01-01 = 1) and milliseconds of the day.
void SplitStamp(TDateTime dt, int64_t& dayNumber, int64_t& msOfDay) {
  // Raises for a value out of range, and so do the callers that decode through here. A time that
  // rounds up to 24:00 is already carried into the next day.
  const int64_t ms = DateTimeToMSecs(dt);
  dayNumber = FloorDiv(ms, kMSecsPerDay);
  msOfDay = ms - dayNumber * kMSecsPerDay;
}

const char* const kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// Pads with zeros on the left; a value longer than width is kept whole.
std::string Num(int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowered, so word must be given in lower case.
bool StartsWithNoCase(const std::string& s, size_t pos, const char* word) {
  for (size_t i = 0; word[i]; ++i) {
    if (pos + i >= s.size() || Lower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

TDateTime Now() {
  const TLocalTime t = LocalNow();
  return EncodeDateTime(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Millisecond);
}

// Date and Time each read the clock anew. A caller that needs a matching pair should take Now once
// and split it, or midnight may fall between the two calls.
TDateTime Date() { return DateOf(Now()); }
TDateTime Time() { return TimeOf(Now()); }

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  // The month is tested before DaysInAMonth is asked, and result stays untouched on failure.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month)) return false;
  // Moves from the 1970 count to the 1899 one: 1899-12-30 is -25569 + 719163 - 693594 = 0.
  const int64_t dayNumber = DaysFromCivil(year, month, day) + kUnixDayNumber;
  result = static_cast<double>(dayNumber - kDateDelta);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime dt = 0;
  if (!TryEncodeDate(year, month, day, dt)) throw Exception("Invalid argument to date encode");
  return dt;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999) {
    return false;
  }
  const int64_t ms = ((hour * 60LL + minute) * 60 + second) * 1000 + msec;
  result = static_cast<double>(ms) / kMSecsPerDay;
  return true;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime t = 0;
  if (!TryEncodeTime(hour, minute, second, msec, t)) throw Exception("Invalid argument to time encode");
  return t;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  // 1899-12-29 06:00 is -1 - 0.25 = -1.25; adding would give -0.75, which reads as 18:00 on
  // 1899-12-30.
  const TDateTime d = EncodeDate(year, month, day);
  const TDateTime t = EncodeTime(hour, minute, second, msec);
  // Before 1899-12-30 the fraction still counts forward from midnight.
  return d >= 0 ? d + t : d - t;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  int64_t dayNumber = 0, msOfDay = 0;
  SplitStamp(dt, dayNumber, msOfDay);
  CivilFromDays(dayNumber - kUnixDayNumber, year, month, day);
}

void DecodeTime(TDateTime dt, int& hour, int& minute, int& second, int& msec) {
  int64_t dayNumber = 0, msOfDay = 0;
  SplitStamp(dt, dayNumber, msOfDay);
  msec = static_cast<int>(msOfDay % 1000);
  second = static_cast<int>(msOfDay / 1000 % 60);
  minute = static_cast<int>(msOfDay / 60000 % 60);
  hour = static_cast<int>(msOfDay / 3600000);
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec) {
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, minute, second, msec);
}

int DayOfWeek(TDateTime dt) {
  int64_t dayNumber = 0, msOfDay = 0;
  SplitStamp(dt, dayNumber, msOfDay);
  // Day 1 (0001-01-01) was a Monday.
  return static_cast<int>((dayNumber % 7 + 7) % 7) + 1;
}

TDateTime DateOf(TDateTime dt) {
  int64_t dayNumber = 0, msOfDay = 0;
  SplitStamp(dt, dayNumber, msOfDay);
  // Taken from the rounded stamp, not by truncating dt, so that it matches TimeOf: 0.999999999
  // rounds to midnight and gives 1 here and 0 there.
  return static_cast<double>(dayNumber - kDateDelta);
}

TDateTime TimeOf(TDateTime dt) {
  int64_t dayNumber = 0, msOfDay = 0;
  SplitStamp(dt, dayNumber, msOfDay);
  // Never negative, so for dates before 1899-12-30 it has to be subtracted from DateOf to rebuild
  // the value.
  return static_cast<double>(msOfDay) / kMSecsPerDay;
}

TDateTime UnixToDateTime(int64_t seconds) { return MSecsToDateTime((kUnixDayNumber * kMSecsPerDay) + seconds * 1000); }

// Floors, so half a second before 1970 is -1, not 0.
int64_t DateTimeToUnix(TDateTime dt) { return FloorDiv(DateTimeToMSecs(dt) - kUnixDayNumber * kMSecsPerDay, 1000); }

std::string FormatDateTime(const std::string& format, TDateTime dt) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDateTime(dt, year, month, day, hour, minute, second, msec);
  const int weekDay = DayOfWeek(dt) - 1;

  // A 12-hour clock when the format holds an am/pm marker outside quotes.
  bool twelveHour = false;
  // Needs its own pass because the hour usually stands before the marker. An unclosed quote ends
  // the search, as the main loop copies the rest as text.
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '"' || c == '\'') {
      const size_t close = format.find(c, i + 1);
      if (close == std::string::npos) break;
      i = close;
    } else if (StartsWithNoCase(format, i, "am/pm") || StartsWithNoCase(format, i, "a/p")) {
      twelveHour = true;
      break;
    }
  }

  std::string out;
  bool afterHour = false;  // "m" right after an hour means minutes
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char lc = Lower(c);
    if (c == '"' || c == '\'') {
      const size_t close = format.find(c, i + 1);
      const size_t end = close == std::string::npos ? format.size() : close;
      out.append(format, i + 1, end - i - 1);
      i = end == format.size() ? end : end + 1;
      continue;
    }
    // Markers are tested before single letters, otherwise the "m" in "am/pm" would print a month.
    // The case of the first letter sets the case of the output.
    if (StartsWithNoCase(format, i, "am/pm")) {
      out += hour < 12 ? (c == 'A' ? "AM" : "am") : (c == 'A' ? "PM" : "pm");
      i += 5;
      continue;
    }
    if (StartsWithNoCase(format, i, "a/p")) {
      out += hour < 12 ? (c == 'A' ? "A" : "a") : (c == 'A' ? "P" : "p");
      i += 3;
      continue;
    }
    // Copied characters leave afterHour alone, which is how "hh:mm" still sees minutes behind the
    // colon.
    if (lc != 'd' && lc != 'm' && lc != 'y' && lc != 'h' && lc != 'n' && lc != 's' && lc != 'z') {
      out += c;
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < format.size() && Lower(format[i + run]) == lc) ++run;
    i += run;
    switch (lc) {
      case 'd':
        if (run == 1)
          out += Num(day, 1);
        else if (run == 2)
          out += Num(day, 2);
        else if (run == 3)
          out += kShortDayNames[weekDay];
        else if (run == 4)
          out += kLongDayNames[weekDay];
        else
          out += Num(day, 2) + "." + Num(month, 2) + "." + Num(year, 4);
        afterHour = false;
        break;
      case 'm':
        // At 09:05 in July "hh:mm mm" gives "09:05 07": the first "mm" clears the flag, so the
        // second is the month.
        if (afterHour && run <= 2) {
          out += Num(minute, static_cast<int>(run));
        } else if (run <= 2) {
          out += Num(month, static_cast<int>(run));
        } else {
          out += run == 3 ? kShortMonthNames[month - 1] : kLongMonthNames[month - 1];
        }
        afterHour = false;
        break;
      case 'y':
        out += run <= 2 ? Num(year % 100, 2) : Num(year, 4);
        afterHour = false;
        break;
      case 'h': {
        int h = hour;
        if (twelveHour) {
          // Hour 0 shows as 12, 12 stays 12 and 13 becomes 1.
          h %= 12;
          if (h == 0) h = 12;
        }
        out += Num(h, run >= 2 ? 2 : 1);
        afterHour = true;
        break;
      }
      case 'n':
        out += Num(minute, run >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case 's':
        out += Num(second, run >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case 'z':
        out += Num(msec, run >= 3 ? 3 : 1);
        afterHour = false;
        break;
    }
  }
  return out;
}

bool IsValidDateTime(TDateTime dt) {
  // -693594 itself would be day 0, the last day of the year 0.
  return dt > -static_cast<double>(kDateDelta) && dt < kMaxDateTime;
}

int64_t DateTimeToMSecs(TDateTime dt) {
  // Times come from files and peers: NaN or a value past the year 9999 would make
  // the integer conversion undefined, so they are refused.
  if (!IsValidDateTime(dt)) throw Exception("Invalid date-time value");
  // Whole days and the fraction are converted apart, as the class library does:
  // for dates before 1899-12-30 the fraction still counts forward from midnight.
  const double days = std::trunc(dt);
  const double frac = std::fabs(dt - days);
  // Halves go to the even millisecond, as every rounding of this system does (the
  // floating-point environment's rounding mode plays no part).
  const double scaled = frac * kMSecsPerDay;
  // Rounds by hand: 2.5 goes to 2 and 3.5 to 4. The result may reach 86400000, which the sum below
  // turns into the next day.
  double ms = std::floor(scaled);
  const double rest = scaled - ms;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(ms, 2.0) != 0.0)) ms += 1.0;
  return (static_cast<int64_t>(days) + kDateDelta) * kMSecsPerDay + static_cast<int64_t>(ms);
}

TDateTime MSecsToDateTime(int64_t msecs) {
  // Expects a stamp from zero up, since / and % round toward zero. Day 693593 with 21600000 ms
  // gives -1 - 0.25 = -1.25, the form DateTimeToMSecs reads back.
  const int64_t days = msecs / kMSecsPerDay - kDateDelta;
  const int64_t ms = msecs % kMSecsPerDay;
  const double frac = static_cast<double>(ms) / kMSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

}  // namespace vistrel
