// Thumbnail data against bytes laid out by hand, the fitting rule and the stretch drawing.
#include "core/media/ThumbnailData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::Bytes;

namespace {

// Pixel (x, y) of a test picture: blue = x, green = y, red = x + 2y (mod 256).
TPicture Pattern(int w, int h) {
  // Each pixel holds its own source coordinates, so a sampling result can be predicted by hand:
  // (3, 2) is blue 3, green 2, red 7. The casts wrap from column or row 256 on, so x = 10 and x =
  // 266 have the same blue.
  TPicture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = p.ScanLine(y) + 3 * x;
      q[0] = static_cast<uint8_t>(x);
      q[1] = static_cast<uint8_t>(y);
      q[2] = static_cast<uint8_t>(x + 2 * y);
    }
  return p;
}

// Appends the three bytes Pattern puts at source (x, y), in the same order, so expected pixels are
// listed by source coordinate: (2, 2) gives 2, 2, 6.
Bytes& Pixel(Bytes& b, int x, int y) {
  return b.u8(static_cast<uint8_t>(x)).u8(static_cast<uint8_t>(y)).u8(static_cast<uint8_t>(x + 2 * y));
}

std::string Written(const TPicture& p, int w, int h, int mode) {
  TGlobalMemoryStream s;
  WriteThumbnailData(p, w, h, mode, s);
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Four 4-byte fields and 16 zero bytes make 32 bytes; the size checks and the substr(32) below
// count on that length.
Bytes Header(int mode, int w, int h) {
  Bytes b;
  b.u32(0xD92A773C).i32(mode).i32(w).i32(h).zeros(16);
  return b;
}

// Exceptions of ReadThumbnailData pass through to the caller, which the test of refused data
// needs.
void Read(const std::string& bytes, TPicture& p) {
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  ReadThumbnailData(s, p);
}

}  // namespace

TEST(ThumbnailData, PointSamplingTakesEveryStepthPixel) {
  // 5 x 4 into 2 x 2: steps 2 and 2; source column 4 and nothing past row 3 is used.
  Bytes expected = Header(0, 2, 2);
  // The top row comes first and the next one follows directly. A 2-pixel row is 6 bytes, so
  // padding to a multiple of 4 would break the comparison.
  Pixel(expected, 0, 0);
  Pixel(expected, 2, 0);
  Pixel(expected, 0, 2);
  Pixel(expected, 2, 2);
  EXPECT_EQ(Written(Pattern(5, 4), 2, 2, 0), expected.data());
  // Any mode other than 1 samples points, and the mode is stored as given.
  Bytes seven = Header(7, 2, 2);
  Pixel(seven, 0, 0);
  Pixel(seven, 2, 0);
  Pixel(seven, 0, 2);
  Pixel(seven, 2, 2);
  EXPECT_EQ(Written(Pattern(5, 4), 2, 2, 7), seven.data());
}

TEST(ThumbnailData, BlockAverageRoundsDown) {
  // 4 x 2 into 2 x 1: blocks of 2 x 2. Left block blue 1, 2, 3, 4 -> 2 (10 / 4).
  TPicture p(4, 2);
  // Indexed as row, column, channel, like the loops that copy it; columns 0 and 1 form the left
  // block, 2 and 3 the right one.
  const uint8_t pixels[2][4][3] = {{{1, 10, 0}, {2, 11, 0}, {9, 0, 255}, {9, 0, 255}},
                                   {{3, 12, 0}, {4, 14, 1}, {9, 0, 254}, {10, 1, 254}}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int k = 0; k < 3; ++k) p.ScanLine(y)[3 * x + k] = pixels[y][x][k];
  // Rounding to nearest would give 12 for 47 / 4 = 11.75, so the expected 11 pins the truncation.
  Bytes expected = Header(1, 2, 1);
  expected.raw({2, 11, 0});   // (1+2+3+4)/4, (10+11+12+14)/4 = 47/4, 1/4
  expected.raw({9, 0, 254});  // 37/4, 1/4, 1018/4 = 254.5
  EXPECT_EQ(Written(p, 2, 1, 1), expected.data());
}

TEST(ThumbnailData, BlockAverageOfAVeryLargeBlockDoesNotOverflow) {
  // One block of 4110 x 4100 white pixels: the sums pass 2^32.
  TPicture p(4110, 4100);
  // 4110 * 4100 * 255 = 4,297,005,000. A 32-bit sum would wrap to 2,037,704, and dividing that by
  // the 16,851,000 pixels would give 0 instead of 255.
  p.Fill(255, 255, 255);
  EXPECT_EQ(Written(p, 1, 1, 1), Header(1, 1, 1).raw({255, 255, 255}).data());
}

TEST(ThumbnailData, CameraSizesAndSourcesNotLargerThanTheBox) {
  // Both source dimensions have to exceed the box: 161 x 120 and 160 x 121 each pass it in one
  // dimension only and write nothing. A box side of zero or below writes nothing either.
  struct Case {
    int sourceW, sourceH, w, h;
    size_t size;  // 0: empty stream
  } cases[] = {
      {640, 480, 160, 120, 32 + 57600}, {176, 144, 147, 120, 32 + 3 * 147 * 120},
      {160, 120, 160, 120, 0},          {161, 120, 160, 120, 0},
      {160, 121, 160, 120, 0},          {640, 480, 0, 120, 0},
      {640, 480, 160, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceW) + "x" + std::to_string(c.sourceH));
    EXPECT_EQ(Written(Pattern(c.sourceW, c.sourceH), c.w, c.h, 0).size(), c.size);
  }
  // 640 x 480 at steps 4 and 4; 176 x 144 at steps 1 and 1 is the top-left 147 x 120.
  TPicture t;
  Read(Written(Pattern(640, 480), 160, 120, 0), t);
  EXPECT_EQ(t.ScanLine(7)[3 * 9], 36);  // blue = source x 36
  // Green is the source row: 7 * 4 = 28.
  EXPECT_EQ(t.ScanLine(7)[3 * 9 + 1], 28);
  const TPicture source = Pattern(176, 144);
  // Reads into the picture that already holds 160 x 120 pixels, so the reader has to replace the
  // old size.
  Read(Written(source, 147, 120, 0), t);
  // Compared row by row because the widths differ: just the first 441 of the 528 bytes in a source
  // row belong to the thumbnail.
  for (int y = 0; y < 120; ++y) ASSERT_EQ(std::memcmp(t.ScanLine(y), source.ScanLine(y), 3 * 147), 0);
}

TEST(ThumbnailData, WritingEmptiesTheStreamKeepingItsBlock) {
  TGlobalMemoryStream s;
  WriteThumbnailData(Pattern(640, 480), 160, 120, 0, s);
  const int64_t capacity = s.Capacity();
  // 100 x 100 is not larger than the box, so this call writes no data, yet the earlier thumbnail
  // must not remain in the stream.
  WriteThumbnailData(Pattern(100, 100), 160, 120, 0, s);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), capacity);
}

TEST(ThumbnailData, ReadsRowsFromTheStartOfTheStream) {
  const std::string bytes = Header(0, 2, 2).raw({1, 2, 3, 4, 5, 6}).raw({7, 8, 9, 10, 11, 12}).data();
  TMemoryStream s(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // Position 40 is 8 bytes into the pixels; a reader that went on from there would find no header.
  s.SetPosition(40);  // wherever the stream stands
  TPicture p;
  ReadThumbnailData(s, p);
  ASSERT_EQ(p.Width(), 2);
  ASSERT_EQ(p.Height(), 2);
  // One comparison of all 12 bytes also shows that the rows lie in memory top first and without
  // gaps.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.Bits()), 12), bytes.substr(32));
}

TEST(ThumbnailData, BadDataIsRefusedBeforeAllocating) {
  // The message tells which check refused the data. 8000 x 8000 passes the size check but needs
  // 192,000,000 bytes where 100 follow, so it must fail as a stream error and leave the picture
  // empty.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"first four bytes zero", Bytes().zeros(32 + 12).data(), "Invalid TH data"},
      {"width 0", Header(0, 0, 2).data(), "Invalid TH data"},
      {"height below 0", Header(0, 2, -1).zeros(12).data(), "Invalid TH data"},
      {"width above the limit", Header(0, 20000, 1).data(), "Invalid TH data"},
      {"more pixels than the limit", Header(0, 16384, 16384).data(), "Invalid TH data"},
      {"pixels cut short", Header(0, 2, 2).zeros(11).data(), "Stream I/O error"},
      {"large size over few bytes", Header(0, 8000, 8000).zeros(100).data(), "Stream I/O error"},
      {"header cut short", Header(0, 2, 2).data().substr(0, 20), "Stream I/O error"},
      {"empty stream", "", "Stream I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPicture p;
    try {
      Read(c.bytes, p);
      // FAIL returns from the whole test, so the cases after an accepted one are not run.
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(p.Empty());
  }
}

TEST(FitImageSize, Table) {
  // With keep set, the longer side is fitted first and the other derived; if that one is too
  // large, the roles swap. 176 x 144 at width 160 would be 130.9 high, so height 120 gives 120 *
  // 176 / 144 = 146.67, stored as 147. Exact halves go to the even number, hence 2 for both 1.5
  // and 2.5.
  struct Case {
    int sw, sh, maxW, maxH;
    bool keep;
    int w, h;
  } cases[] = {
      {640, 480, 160, 120, true, 160, 120},
      {176, 144, 160, 120, true, 147, 120},  // 130.9 too high: width 146.67
      {120, 160, 160, 120, true, 90, 120},   // portrait
      {1920, 1080, 160, 120, true, 160, 90},
      {80, 60, 160, 120, true, 160, 120},  // scaled up
      {100, 100, 160, 120, true, 120, 120},
      {4, 1, 10, 120, true, 10, 2},  // 2.5 -> 2
      {4, 1, 6, 120, true, 6, 2},    // 1.5 -> 2
      {1, 4, 120, 10, true, 2, 10},  // portrait 2.5 -> 2
      {1, 100, 160, 120, true, 1, 120},
      {100, 1, 160, 120, true, 160, 2},  // 1.6
      {10, 20, 5, 120, true, 5, 10},     // portrait, too wide: height from the width
      {0, 480, 160, 120, true, 0, 0},
      {640, -1, 160, 120, true, 0, 0},
      {0, 0, 160, 120, false, 0, 0},
      {640, 480, 100, 100, false, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " in " + std::to_string(c.maxW) + "x" +
                 std::to_string(c.maxH));
    // The -7 values show that a 0 x 0 result was really written and not left over.
    TSize result{-7, -7};
    FitImageSize({c.sw, c.sh}, result, c.maxW, c.keep, c.maxH);
    EXPECT_EQ(result, (TSize{c.w, c.h}));
  }
}

TEST(StretchDraw, RepeatsAndDropsWholePixels) {
  const TPicture source = Pattern(4, 4);
  TPicture big(8, 8);
  StretchDraw(big, {0, 0, 8, 8}, source, {0, 0, 4, 4});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(big.ScanLine(y)[3 * x], x / 2);
      ASSERT_EQ(big.ScanLine(y)[3 * x + 1], y / 2);
    }
  TPicture small(2, 2);
  // A step of 2 from source 1 takes columns and rows 1 and 3, so the part beyond the source is
  // never needed.
  StretchDraw(small, {0, 0, 2, 2}, source, {1, 1, 5, 5});  // column and row 4 lie outside the source
  EXPECT_EQ(small.ScanLine(0)[0], 1);
  EXPECT_EQ(small.ScanLine(0)[3], 3);
  EXPECT_EQ(small.ScanLine(1)[1], 3);
}

TEST(StretchDraw, LeavesOutWhatFallsOutsideTheTarget) {
  const TPicture source = Pattern(2, 2);
  TPicture target(3, 3);
  // The source holds no value above 3, so 200 marks a pixel that was not drawn.
  target.Fill(200, 200, 200);
  // The rectangle is 4 wide for 2 source pixels, so target columns 1 and 2 both show source column
  // 0; 3 and 4 are cut off.
  StretchDraw(target, {1, 1, 5, 5}, source, {0, 0, 2, 2});
  EXPECT_EQ(target.ScanLine(0)[0], 200);
  EXPECT_EQ(target.ScanLine(1)[3], 0);                      // (1,1) from source (0,0)
  EXPECT_EQ(target.ScanLine(2)[3 * 2], 0);                  // (2,2) from source (0,0)
  StretchDraw(target, {0, 0, 0, 3}, source, {0, 0, 2, 2});  // no size: nothing
  EXPECT_EQ(target.ScanLine(0)[0], 200);
}

TEST(ThumbnailData, WrittenThenReadGivesTheSampledPicture) {
  TGlobalMemoryStream s;
  WriteThumbnailData(Pattern(320, 240), 160, 120, 0, s);
  TPicture t;
  // The stream is handed over without rewinding, as the reader starts from its beginning.
  ReadThumbnailData(s, t);
  ASSERT_EQ(t.Width(), 160);
  for (int y = 0; y < 120; y += 17)
    for (int x = 0; x < 160; x += 13) {
      // The step is 320 / 160 = 2. The cast repeats the wrap in Pattern: x = 156 is source column
      // 312, stored as 56.
      ASSERT_EQ(t.ScanLine(y)[3 * x], static_cast<uint8_t>(2 * x));
      ASSERT_EQ(t.ScanLine(y)[3 * x + 1], static_cast<uint8_t>(2 * y));
    }
}
