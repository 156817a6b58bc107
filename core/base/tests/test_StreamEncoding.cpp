#include <gtest/gtest.h>

#include <limits>

#include "core/base/DateUtils.h"
#include "core/base/StreamEncoding.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;

TMemoryStream StreamOf(const Bytes& b) { return TMemoryStream(b.vec()); }

TEST(StreamEncoding, WritesLittleEndianIntegersAndStrings) {
  TMemoryStream s;
  WriteInt32(s, 0x01020304);
  WriteInt32(s, -2);
  WriteStr(s,
           "\xC5\x99"
           "a");  // řa
  WriteStr(s, "");
  const auto expected = Bytes()
                            .raw({4, 3, 2, 1})
                            .raw({0xFE, 0xFF, 0xFF, 0xFF})
                            .i32(2)
                            .raw(
                                "\xF8"
                                "a")
                            .i32(0);
  EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().end()), expected.data());
}

TEST(StreamEncoding, StringCountOfZeroOrLessConsumesOnlyTheCount) {
  for (int32_t count : {0, -5}) {
    auto s = StreamOf(Bytes().i32(count).raw("rest"));
    EXPECT_EQ(ReadStr(s), "");
    EXPECT_EQ(s.GetPosition(), 4);
  }
}

TEST(StreamEncoding, ShortReadsRaise) {
  auto three = StreamOf(Bytes().raw({1, 2, 3}));
  EXPECT_THROW(
      {
        try {
          ReadInt32(three);
        } catch (const Exception& e) {
          EXPECT_EQ(e.Message(), "Stream I/O error");
          throw;
        }
      },
      Exception);
  // A count larger than what is left is refused before allocating.
  auto huge = StreamOf(Bytes().i32(0x7FFFFFFF).raw("ab"));
  EXPECT_THROW(ReadStr(huge), Exception);
  auto shortStr = StreamOf(Bytes().i32(3).raw("ab"));
  EXPECT_THROW(ReadStr(shortStr), Exception);
}

TEST(StreamEncoding, RawStringsPassUnconverted) {
  TMemoryStream s;
  WriteRawStr(s, std::string("\xF8\x00\xFF", 3));
  s.SetPosition(0);
  EXPECT_EQ(ReadRawStr(s), std::string("\xF8\x00\xFF", 3));
}

TEST(TimeStamps, DayOneAndTheDateTimeEpoch) {
  EXPECT_EQ(DateTimeToMSecs(0.0), 693594LL * 86400000LL);
  EXPECT_DOUBLE_EQ(MSecsToDateTime(693594LL * 86400000LL), 0.0);
  // 2000-01-01 12:00 is day 36526.5 of the date-time count.
  EXPECT_EQ(DateTimeToMSecs(36526.5), (36526LL + 693594LL) * 86400000LL + 43200000LL);
  EXPECT_DOUBLE_EQ(MSecsToDateTime((36526LL + 693594LL) * 86400000LL + 43200000LL), 36526.5);
  // Milliseconds round to the nearest.
  const double oneMs = 1.0 / 86400000.0;
  EXPECT_EQ(DateTimeToMSecs(36526.0 + 123 * oneMs) % 86400000LL, 123);
}

TEST(TimeStamps, HalfAMillisecondRoundsToEven) {
  // k/2048 of a day is exactly k * 42187.5 ms, so these fractions land on a half.
  struct {
    double frac;
    int64_t ms;
  } cases[] = {
      {1.0 / 2048, 42188},   // 42187.5 -> even neighbour above
      {3.0 / 2048, 126562},  // 126562.5 -> even neighbour below
      {5.0 / 2048, 210938},
      {7.0 / 2048, 295312},
  };
  constexpr int64_t day0 = (36526LL + 693594LL) * 86400000LL;
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToMSecs(36526.0 + c.frac), day0 + c.ms) << c.frac;
    // Before 1899-12-30 the fraction counts forward from midnight as well.
    EXPECT_EQ(DateTimeToMSecs(-2.0 - c.frac), (693594LL - 2) * 86400000LL + c.ms) << c.frac;
  }
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

TEST(TimeStamps, ValuesOutsideTheCalendarAreRefused) {
  // Date-times read from files and packets may be anything.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e175, -1e175, 2958466.0, -693594.5, -693594.0}) {
    EXPECT_THROW(DateTimeToMSecs(bad), Exception) << bad;
  }
  // The last millisecond of 9999-12-31 and the first of 0001-01-01 still convert.
  EXPECT_EQ(DateTimeToMSecs(-693593.0), 86400000LL);
  EXPECT_EQ(DateTimeToMSecs(2958465.0), (2958465LL + 693594LL) * 86400000LL);
}

}  // namespace
}  // namespace vistrel
