// The motion detector: grid, corner test, percentages, thresholds, brightness,
// suspension, detection area, calibration and the settings stream.
#include "core/media/MotionDetector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/media/Jpeg.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::Bytes;

namespace {

// Writes the same value into all three channels, so the pixel's level, its channel sum divided by
// 3, is exactly the level given. The coordinates are not checked here; the caller keeps them
// inside the picture.
void SetLevel(TPicture& p, int x, int y, uint8_t level) {
  uint8_t* q = p.ScanLine(y) + 3 * x;
  q[0] = q[1] = q[2] = level;
}

// A picture of one grey level. Each grid cell and corner patch of it has that level as its mean,
// so a test can foretell a difference as plain subtraction.
TPicture Flat(int w, int h, uint8_t level) {
  TPicture p(w, h);
  p.Fill(level, level, level);
  return p;
}

// On a 160 x 120 picture the grid is 54 x 40 and every cell is the 3 x 3 patch at
// (3i, 3j); the last column's patch is cut to 1 pixel.
constexpr int kW = 160, kH = 120, kColumns = 54, kRows = 40;

// The 3 x 3 patch at (x, y), cut at the picture's edges.
void SetPatch(TPicture& p, int x, int y, uint8_t level) {
  // The loops stop at the right and bottom edges, so at x = 159 of 160 only one pixel per line is
  // painted. Negative positions are not guarded against.
  for (int dy = 0; dy < 3 && y + dy < p.Height(); ++dy)
    for (int dx = 0; dx < 3 && x + dx < p.Width(); ++dx) SetLevel(p, x + dx, y + dy, level);
}

// The factor 3 holds only for a picture whose grid step is 3, such as 160 x 120. At 320 x 240 the
// step is 6, and the same call would paint other cells or the gaps between patches.
void SetCell(TPicture& p, int column, int row, uint8_t level) { SetPatch(p, 3 * column, 3 * row, level); }

// Paints whole rows of 54 cells. Rows 1 to 38 stay clear of the corner patches, which lie in rows
// 0 and 39; touching those could make the detector take the change for one of the whole picture.
void SetCellRows(TPicture& p, int firstRow, int count, uint8_t level) {
  for (int r = firstRow; r < firstRow + count; ++r)
    for (int c = 0; c < kColumns; ++c) SetCell(p, c, r, level);
}

// The settings as SaveToStream writes them, starting with the type byte that LoadFromStream does
// not read.
std::string Saved(const TMotionDetector& d) {
  TMemoryStream s;
  d.SaveToStream(s);
  return {s.Bytes().begin(), s.Bytes().end()};
}

// The bytes must start at the mode, after the type byte. To load what Saved returned, the first
// byte has to be cut off, as the round trip test does with substr(1).
void Load(TMotionDetector& d, const std::string& bytes) {
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  d.LoadFromStream(s);
}

}  // namespace

// ---- Grid ---------------------------------------------------------------------------

TEST(MotionGrid, SizesFollowTheHalvingScale) {
  // The expected counts are the size divided by the step and rounded up, with steps of 3, 6, 9, 12
  // and 15 among the cases. 640 x 480 has step 9: 640 / 9 = 71.1 gives 72 columns and 480 / 9 =
  // 53.3 gives 54 rows. One pixel more than 160 x 120 already doubles the step to 6, hence 27 x 21
  // for 161 x 121.
  struct Case {
    int w, h, columns, rows;
  } cases[] = {
      {160, 120, 54, 40}, {320, 240, 54, 40}, {640, 480, 72, 54}, {1920, 1080, 128, 72}, {161, 121, 27, 21},
      {176, 144, 30, 24}, {3, 3, 1, 1},       {4, 5, 2, 2},       {800, 600, 67, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TWidePixelGrid grid;
    TReferentialWidePixels corners;
    TMotionDetector::BuildGrid(Flat(c.w, c.h, 7), grid, corners);
    EXPECT_EQ(grid.Columns, c.columns);
    EXPECT_EQ(grid.Rows, c.rows);
    ASSERT_EQ(grid.Cells.size(), static_cast<size_t>(c.columns * c.rows));
    // The last cell may be cut on both sides. It still has to be 7, which holds only if its sum is
    // divided by the pixels really read and not by 9.
    EXPECT_EQ(grid.At(c.columns - 1, c.rows - 1), 7);
  }
}

TEST(MotionGrid, CellsAreMeansOfPixelLevelsCutAtTheEdges) {
  // Level of pixel (x, y) = 10x + y on a 4 x 4 picture: cells at x 0 (3 wide) and 3 (1 wide).
  TPicture p(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) SetLevel(p, x, y, static_cast<uint8_t>(10 * x + y));
  TWidePixelGrid grid;
  TReferentialWidePixels corners;
  TMotionDetector::BuildGrid(p, grid, corners);
  ASSERT_EQ(grid.Columns, 2);
  ASSERT_EQ(grid.Rows, 2);
  EXPECT_EQ(grid.At(0, 0), 11);  // 99 / 9
  EXPECT_EQ(grid.At(1, 0), 31);  // 93 / 3
  EXPECT_EQ(grid.At(0, 1), 13);  // 39 / 3
  EXPECT_EQ(grid.At(1, 1), 33);
  // The corner patches are anchored at the picture's edges, not at the cells, so they keep their
  // full 3 x 3 pixels and overlap here. The last one covers x and y from 1 to 3, with mean 10 × 2
  // + 2 = 22, while the cell at that corner is the single pixel 33.
  EXPECT_EQ(corners, (TReferentialWidePixels{11, 12, 21, 22}));  // (0,0), (0,H-3), (W-3,0), (W-3,H-3)
}

TEST(MotionGrid, EachPixelIsDividedByThreeBeforeTheMean) {
  // Four pixels of channel sum 5 (level 1) and five of sum 8 (level 2): (4 + 10) div 9 = 1,
  // where the mean of the sums would give 60 div 27 = 2.
  TPicture p(3, 3);
  for (int i = 0; i < 9; ++i) {
    uint8_t* q = p.ScanLine(i / 3) + 3 * (i % 3);
    if (i < 4) {
      q[0] = 2, q[1] = 2, q[2] = 1;
    } else {
      q[0] = 3, q[1] = 3, q[2] = 2;
    }
  }
  TWidePixelGrid grid;
  TReferentialWidePixels corners;
  TMotionDetector::BuildGrid(p, grid, corners);
  EXPECT_EQ(grid.At(0, 0), 1);
}

TEST(MotionGrid, PixelsBetweenPatchesAreNotRead) {
  // 320 wide: step 6, so columns 3..5 of each step lie between patches.
  TPicture a = Flat(320, 240, 50), b = Flat(320, 240, 50);
  // Only pixels outside the cell patches are painted, in the gaps between columns as well as
  // between rows.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      if (x % 6 >= 3 || y % 6 >= 3) SetLevel(b, x, y, 250);
  TWidePixelGrid ga, gb;
  TReferentialWidePixels ca, cb;
  TMotionDetector::BuildGrid(a, ga, ca);
  TMotionDetector::BuildGrid(b, gb, cb);
  // Only the cells are compared. The corner patches may differ, because those at the right and
  // bottom are anchored to the edge and reach into the painted gaps: rows 237 to 239 have
  // remainders 3 to 5 for step 6.
  EXPECT_EQ(ga.Cells, gb.Cells);
}

// ---- Comparison ------------------------------------------------------------------------

TEST(MotionDetector, FirstPictureAndPictureAfterClearReferenceNeverReportMotion) {
  TMotionDetector d(3, nullptr);
  d.WriteFrame(Flat(kW, kH, 10));
  EXPECT_FALSE(d.IsMotion());
  d.WriteFrame(Flat(kW, kH, 10));
  TPicture moved = Flat(kW, kH, 10);
  // Ten rows are 540 of 2160 cells, a quarter of the grid: enough for motion, yet well under the
  // 80 % of strong cells above which a change is dropped as too large.
  SetCellRows(moved, 10, 10, 200);
  d.WriteFrame(moved);
  EXPECT_TRUE(d.IsMotion());
  d.ClearReference();
  // Compared with the moved picture before it, this one would differ by 190 in ten rows and report
  // motion, so the false below shows that the old reference is gone.
  d.WriteFrame(Flat(kW, kH, 10));  // a new reference, not compared
  EXPECT_FALSE(d.IsMotion());
}

TEST(MotionDetector, SizeChangeGivesHundredAndBecomesTheReference) {
  TMotionDetector d(3, nullptr);
  d.WriteFrame(Flat(kW, kH, 100));
  d.WriteFrame(Flat(640, 480, 100));  // 72 x 54 against 54 x 40
  EXPECT_EQ(d.GetChangedPercent(), 100);
  EXPECT_TRUE(d.IsMotion());
  d.WriteFrame(Flat(640, 480, 100));
  EXPECT_EQ(d.GetChangedPercent(), 0);
  EXPECT_FALSE(d.IsMotion());
  // 320 x 240 has the grid of 160 x 120: no size change.
  d.WriteFrame(Flat(320, 240, 100));
  // The 320 x 240 picture before this was itself a size change, from 72 x 54 cells back to 54 x
  // 40. Only this write compares equal grids, although the pixel sizes differ: the grid's size
  // decides, not the picture's.
  d.WriteFrame(Flat(kW, kH, 100));
  EXPECT_EQ(d.GetChangedPercent(), 0);
}

TEST(MotionDetector, CornerChangesDecideWhetherThePictureChangedAsAWhole) {
  // The scene is level 100; the new picture also changes a 10 x 10 block of inner
  // cells by 60. A change of the whole picture gives 0 %; otherwise the block gives
  // Round(100 / 2160 × 100) = 5 %.
  struct Case {
    const char* name;
    uint8_t corners[4];  // top-left, bottom-left, top-right, bottom-right
    bool whole;
  } cases[] = {
      {"all brighter by 20: d = Trunc(1.2 × -20) = -24", {120, 120, 120, 120}, true},
      {"from 50 to 53 at all four: d = Trunc(0.53 × -3) = -1", {53, 53, 53, 53}, false},
      {"all four beyond 5, in both directions", {94, 106, 94, 106}, true},
      {"all four exactly 5, in both directions", {95, 105, 95, 105}, false},
      {"three shifted by 2 like an unchanged first corner", {100, 102, 102, 102}, true},
      {"three shifted, one too far from the first", {100, 102, 102, 110}, false},
      {"only two corners", {120, 120, 100, 100}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base level hangs on the case's name: rfind with position 0 tests for a prefix, and only
    // the case starting with "from 50" gets base 50. Renaming that case would change the pictures
    // it compares.
    const bool fromFifty = std::string(c.name).rfind("from 50", 0) == 0;
    const uint8_t base = fromFifty ? 50 : 100;
    TMotionDetector d(3, nullptr);
    d.WriteFrame(Flat(kW, kH, base));
    TPicture next = Flat(kW, kH, base);
    for (int r = 10; r < 20; ++r)
      for (int col = 20; col < 30; ++col) SetCell(next, col, r, static_cast<uint8_t>(base + 60));
    // The corner patches; each changes its cells by no more than the tolerance.
    SetPatch(next, 0, 0, c.corners[0]);
    SetPatch(next, 0, kH - 3, c.corners[1]);
    // W - 3 is 157, not a multiple of 3, so this patch straddles cells 52 and 53. Even a corner
    // raised by 20 moves those cells by at most 20, which is not above the default tolerance, so
    // only the inner block adds to the percentage.
    SetPatch(next, kW - 3, 0, c.corners[2]);
    SetPatch(next, kW - 3, kH - 3, c.corners[3]);
    d.WriteFrame(next);
    EXPECT_EQ(d.GetChangedPercent(), c.whole ? 0 : 5);
    // The block's difference of 60 is above 1.1 × 20, so its 100 cells are strong. They stay below
    // the limit of 181.44 for threshold 8, which is why the result is the plain share of 5 % and
    // not 100 %. A change of the whole picture leaves no strong cells counted at all.
    EXPECT_EQ(d.GetStrongChanges(), c.whole ? 0 : 100);
    EXPECT_EQ(d.IsMotion(), !c.whole);
  }
}

TEST(MotionDetector, PercentageRulesOfStrongAndChangedCells) {
  // Tolerance 20: a difference of 21 or 22 is changed, 23 (> 1.1 × 20) strong.
  struct Case {
    // The limits in the names fit a share of 0.1 × (50 - threshold) / 50 of the cells. Threshold 8
    // gives 2160 × 0.1 × 42 / 50 = 181.44, threshold 0 gives 216 and threshold 50 gives 0. More
    // strong cells than the limit raise the result to 100 %, unless they exceed 80 % of the grid,
    // 1728 cells, which gives 0 % while the filter is on.
    const char* name;
    int threshold;
    int rows;  // full cell rows changed (54 cells each, of 2160)
    int difference;
    bool keepLarge;
    int percent;
  } cases[] = {
      {"one row: 2.5 % rounds to even", 8, 1, 21, false, 2},
      {"three rows: 7.5 % rounds to even", 8, 3, 21, false, 8},
      {"strong at 4 rows: 216 is not above 0.1 × 2160 at threshold 0", 0, 4, 60, false, 10},
      {"strong at 5 rows: 270 above 216 at threshold 0", 0, 5, 60, false, 100},
      {"threshold 50: any strong cell", 50, 1, 60, false, 100},
      {"threshold 50, changed but none strong", 50, 1, 22, false, 2},
      {"threshold 8: 162 strong below 181.44", 8, 3, 60, false, 8},
      {"threshold 8: 216 strong above 181.44", 8, 4, 60, false, 100},
      {"exactly 80 % strong is kept", 8, 32, 60, false, 100},
      {"more than 80 % strong is too large", 8, 36, 60, false, 0},
      {"more than 80 % kept when asked", 8, 36, 60, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMotionDetector d(3, nullptr);
    d.SetThreshold(c.threshold);
    if (c.keepLarge) d.DisableGlobalChangeFilter();
    d.WriteFrame(Flat(kW, kH, 100));
    TPicture next = Flat(kW, kH, 100);
    // Starting at row 2, even the longest case of 36 rows ends at row 37 and leaves the corners in
    // row 39 alone. Otherwise the corner test could answer before the percentage rules are
    // reached.
    SetCellRows(next, 2, c.rows, static_cast<uint8_t>(100 + c.difference));  // corners stay
    d.WriteFrame(next);
    EXPECT_EQ(d.GetChangedPercent(), c.percent);
    // The largest difference is reported even where the percentage was set to 0 because too many
    // cells were strong.
    EXPECT_EQ(d.GetLargestDifference(), c.difference);
    EXPECT_EQ(d.IsMotion(), 10 * c.percent >= c.threshold);
  }
}

TEST(MotionDetector, ADifferenceEqualToTheToleranceCountsAsUnchanged) {
  // Only a difference above the tolerance is a change; one equal to it is not.
  struct Case {
    int tolerance, difference;
    bool changed;
  } cases[] = {{20, 20, false}, {20, 21, true}, {0, 0, false}, {0, 1, true}, {7, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tolerance) + "/" + std::to_string(c.difference));
    TMotionDetector d(3, nullptr);
    d.SetTolerance(c.tolerance);
    // Threshold 0 puts the limit for strong cells at 216. The three rows are 162 cells, so the
    // result stays their plain share, 7.5 % rounded to 8, even for tolerance 0 and difference 1,
    // where 1 is above 1.1 × 0 and the cells are strong.
    d.SetThreshold(0);
    d.WriteFrame(Flat(kW, kH, 100));
    TPicture next = Flat(kW, kH, 100);
    SetCellRows(next, 2, 3, static_cast<uint8_t>(100 + c.difference));  // corners stay
    d.WriteFrame(next);
    EXPECT_EQ(d.GetChangedPercent(), c.changed ? 8 : 0);
    // Differences within the tolerance do not enter the largest difference either: 20 at tolerance
    // 20 leaves it at 0. The calibration tests have to allow for this.
    EXPECT_EQ(d.GetLargestDifference(), c.changed ? c.difference : 0);
  }
}

TEST(MotionDetector, ThresholdDecidesMotionInTenthsOfAPercent) {
  // One changed row gives 2 %: motion for thresholds up to 20, not above.
  struct Case {
    int threshold;
    bool motion;
  } cases[] = {{0, true}, {8, true}, {20, true}, {21, false}, {49, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    TMotionDetector d(3, nullptr);
    d.SetThreshold(c.threshold);
    d.WriteFrame(Flat(kW, kH, 100));
    TPicture next = Flat(kW, kH, 100);
    // A difference of 21 is changed but not strong, which takes more than 22. Strong cells would
    // spoil the case of threshold 49: its limit is only 4.32 cells, so the row's 54 would make the
    // result 100 % instead of 2 %.
    SetCellRows(next, 2, 1, 121);
    d.WriteFrame(next);
    EXPECT_EQ(d.GetChangedPercent(), 2);
    EXPECT_EQ(d.IsMotion(), c.motion);
  }
  // Threshold 0 makes every compared picture motion.
  TMotionDetector d(3, nullptr);
  // Motion means that ten times the percentage is at least the threshold, and 0 >= 0 holds even
  // for two equal pictures. Several tests below use this to get motion without painting a change.
  d.SetThreshold(0);
  d.WriteFrame(Flat(kW, kH, 100));
  d.WriteFrame(Flat(kW, kH, 100));
  EXPECT_TRUE(d.IsMotion());
}

TEST(MotionDetector, MinimumBrightnessBlocksDarkScenes) {
  struct Case {
    const char* name;
    int minimum;
    uint8_t scene;
    bool motion;
    int brightness;
  } cases[] = {
      {"255 never blocks, dark", 255, 10, true, 10},
      {"dark scene below the minimum", 100, 10, false, 10},
      {"scene at the minimum", 100, 100, true, 100},
      {"bright scene", 100, 150, true, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMotionDetector d(3, nullptr);
    d.SetMinBrightness(c.minimum);
    d.WriteFrame(Flat(kW, kH, c.scene));
    TPicture next = Flat(kW, kH, c.scene);
    // The change of ten rows by 60 is strong and gives 100 % in every case, so brightness alone
    // decides the outcome. The minimum is included: a scene of 100 passes a minimum of 100.
    SetCellRows(next, 2, 10, static_cast<uint8_t>(c.scene + 60));
    d.WriteFrame(next);
    EXPECT_EQ(d.GetBrightness(), c.brightness);  // the running value ends on the scene's last rows
    EXPECT_EQ(d.IsMotion(), c.motion);
  }
}

TEST(MotionDetector, BrightnessStaysAfterASizeOrWholePictureChange) {
  TMotionDetector d(3, nullptr);
  d.SetMinBrightness(100);
  d.WriteFrame(Flat(kW, kH, 150));
  // The first picture only becomes the reference; this second one is compared with it. The
  // brightness of 150 is asserted before going on, because the checks below are about this value
  // staying.
  d.WriteFrame(Flat(kW, kH, 150));
  ASSERT_EQ(d.GetBrightness(), 150);
  EXPECT_EQ(d.GetBrightnessPercent(), 59);  // Round(150 / 255 × 100)
  d.WriteFrame(Flat(kW, kH, 30));           // whole picture darker: not compared
  EXPECT_EQ(d.GetChangedPercent(), 0);
  EXPECT_EQ(d.GetBrightness(), 150);
  d.WriteFrame(Flat(640, 480, 30));  // size change: 100 %, brightness still 150
  EXPECT_EQ(d.GetBrightness(), 150);
  // The picture now has level 30, under the minimum of 100. It still reports motion because the
  // test uses the kept brightness of 150.
  EXPECT_TRUE(d.IsMotion());
}

// ---- Suspension, enabling, notification ----------------------------------------------

TEST(MotionDetector, SuspensionHoldsUntilAPictureAfterItsEnd) {
  ManualClock clock;
  TMotionDetector d(3, nullptr, clock);
  int notes = 0;
  d.SetOnNotify([&](TCommonCamera*) { ++notes; });
  d.SetThreshold(0);
  d.WriteFrame(Flat(kW, kH, 100));
  // A suspension of zero length has no effect: the detector is not suspended and the callback is
  // not run.
  d.Suspend(0);
  EXPECT_FALSE(d.IsSuspended());
  EXPECT_EQ(notes, 0);
  d.Suspend(5000);
  EXPECT_EQ(notes, 1);
  // Time passes first, then a picture is analysed if the step asks for one. The suspension is over
  // once 5000 ms have passed, but the clock alone does not lift it: IsSuspended stays true until
  // the next picture. That picture is then analysed itself and reports motion, so the reference
  // from before the suspension is still in use.
  struct Step {
    int64_t advance;
    bool analyse;
    bool suspended;
    bool motion;
    int notes;
  } steps[] = {
      {0, true, true, false, 1},     // still inside
      {4999, true, true, false, 1},  // 1 ms left
      {1, false, true, false, 1},    // over, but no picture analysed yet
      {0, true, false, true, 2},     // the next picture lifts it
      {0, true, false, true, 2},
  };
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    if (s.analyse) d.WriteFrame(Flat(kW, kH, 100));
    EXPECT_EQ(d.IsSuspended(), s.suspended);
    EXPECT_EQ(d.IsMotion(), s.motion);
    EXPECT_EQ(notes, s.notes);
  }
}

TEST(MotionDetector, DisableMasksMotionAndNotifiesOnlyOnChange) {
  int notes = 0;
  TCommonCamera* seen = nullptr;
  // No camera exists at this address. The test only compares the pointer that the callback
  // receives with the one given to the constructor, so nothing may follow it.
  auto* owner = reinterpret_cast<TCommonCamera*>(0x1234);
  TMotionDetector d(3, owner);
  d.SetOnNotify([&](TCommonCamera* c) {
    ++notes;
    seen = c;
  });
  d.SetThreshold(0);
  d.WriteFrame(Flat(kW, kH, 100));
  d.WriteFrame(Flat(kW, kH, 100));
  EXPECT_TRUE(d.IsMotion());
  // The detector starts enabled, so this call changes nothing and must not notify. The same goes
  // for the second Disable below.
  d.Enable();
  EXPECT_EQ(notes, 0);
  d.Disable();
  d.Disable();
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(seen, owner);
  EXPECT_FALSE(d.IsEnabled());
  EXPECT_FALSE(d.IsMotion());
  d.Enable();
  EXPECT_EQ(notes, 2);
  // No picture was written in between. Disabling only hides the result, and the motion found
  // earlier shows again once the detector is enabled.
  EXPECT_TRUE(d.IsMotion());
}

TEST(MotionDetector, CallbackMayCallBackIntoTheDetector) {
  TMotionDetector d(3, nullptr);
  // Starts as true, so the false expected at the end proves two things: the callback ran, and the
  // new state was already set when it did.
  bool enabled = true;
  d.SetOnNotify([&](TCommonCamera*) { enabled = d.IsEnabled(); });
  d.Disable();
  EXPECT_FALSE(enabled);
}

TEST(MotionDetector, SuspensionEndFromAJpegFrameNotifiesWithTheLockLeft) {
  // The callback reads the detector from another thread, as a window would; with
  // the lock still held that read would wait for the frame that holds it.
  ManualClock clock;
  // The detector works with the clock handed in, so the clock is declared first and outlives it.
  TMotionDetector d(3, nullptr, clock);
  TMemoryStream jpeg;
  EncodeJpeg(Flat(kW, kH, 100), jpeg);
  d.WriteJpegFrame(jpeg.Memory(), jpeg.Bytes().size());
  std::mutex m;
  std::condition_variable c;
  bool readElsewhere = false;
  std::thread reader;
  d.SetOnNotify([&](TCommonCamera*) {
    // Suspend notifies while IsSuspended is already true, and that call returns here. The later
    // call, from the frame that lifts the suspension, starts the reader. The joinable test keeps a
    // further notification from assigning over a running thread, which would end the program.
    if (d.IsSuspended() || reader.joinable()) return;  // the call of Suspend itself
    // The read has to come from another thread: if the lock were recursive, the frame's own thread
    // could enter it again and the test would prove nothing.
    reader = std::thread([&] {
      (void)d.GetThreshold();
      std::lock_guard<std::mutex> g(m);
      readElsewhere = true;
      c.notify_all();
    });
    // The reader says when it got through; with the lock still held it never would.
    std::unique_lock<std::mutex> l(m);
    // The time limit turns a lock still held into a failed check instead of a test that hangs. The
    // predicate is tested before waiting too, so a reader that finished early is not missed.
    c.wait_for(l, std::chrono::seconds(10), [&] { return readElsewhere; });
  });
  d.Suspend(100);
  clock.Advance(100);
  d.WriteJpegFrame(jpeg.Memory(), jpeg.Bytes().size());
  EXPECT_TRUE(readElsewhere);
  // Without a thread the test ends here, as join would throw. With one, join must run before the
  // end of the test, because destroying a joinable std::thread calls std::terminate.
  ASSERT_TRUE(reader.joinable());
  reader.join();
  EXPECT_FALSE(d.IsSuspended());
}

// ---- Detection area ------------------------------------------------------------------

TEST(MotionDetector, AreaScalesToTheGridWithBoundsIncludedAndHalvesToEven) {
  // One cell changes by 60; it is compared only inside the area (largest difference 60).
  struct Case {
    // A bound is scaled by grid size over reference size and rounded, halves to even: 81 × 54 /
    // 108 = 40.5 gives column 40, and 11 × 40 / 80 = 5.5 gives row 6. Cells on the bounds are
    // inside. With a reference size of zero or less the whole grid is compared, so there is no
    // division by it.
    const char* name;
    bool enabled;
    TRect area;
    int referenceWidth, referenceHeight;
    int column, row;
    bool inside;
  } cases[] = {
      {"switched off", false, {0, 0, 1, 1}, 160, 120, 50, 30, true},
      {"right bound 80 of 160 -> column 27", true, {0, 0, 80, 60}, 160, 120, 27, 20, true},
      {"right of it", true, {0, 0, 80, 60}, 160, 120, 28, 20, false},
      {"below it", true, {0, 0, 80, 60}, 160, 120, 27, 21, false},
      {"left 81 of 108: 40.5 -> 40", true, {81, 9, 83, 11}, 108, 80, 40, 4, true},
      {"left of column 40", true, {81, 9, 83, 11}, 108, 80, 39, 4, false},
      {"right 83 of 108: 41.5 -> 42", true, {81, 9, 83, 11}, 108, 80, 42, 6, true},
      {"right of column 42", true, {81, 9, 83, 11}, 108, 80, 43, 6, false},
      {"top 9 of 80: 4.5 -> 4, above", true, {81, 9, 83, 11}, 108, 80, 41, 3, false},
      {"bottom 11 of 80: 5.5 -> 6, below", true, {81, 9, 83, 11}, 108, 80, 41, 7, false},
      {"reference width 0 counts as no area", true, {0, 0, 1, 1}, 0, 120, 50, 30, true},
      {"reference height below 0 counts as no area", true, {0, 0, 1, 1}, 160, -5, 50, 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMotionDetector d(3, nullptr);
    d.SetArea(c.area, c.referenceWidth, c.referenceHeight);
    d.SetAreaEnabled(c.enabled);
    d.WriteFrame(Flat(kW, kH, 100));
    TPicture next = Flat(kW, kH, 100);
    SetCell(next, c.column, c.row, 160);
    d.WriteFrame(next);
    // One cell of 2160 is 0.05 % and rounds to 0, so the percentage could not tell whether it was
    // compared. The largest difference and the count of strong cells can.
    EXPECT_EQ(d.GetLargestDifference(), c.inside ? 60 : 0);
    EXPECT_EQ(d.GetStrongChanges(), c.inside ? 1 : 0);
  }
}

TEST(MotionDetector, CellsOutsideTheAreaCountInTheTotal) {
  // The left half of the grid (columns 0..27 after rounding) is the area; inner cells
  // change on both sides by a difference that is not strong.
  TMotionDetector d(3, nullptr);
  d.SetArea({0, 0, 80, 120}, 160, 120);
  d.SetAreaEnabled(true);
  d.WriteFrame(Flat(kW, kH, 100));
  TPicture next = Flat(kW, kH, 100);
  // Leaving out rows 0 and 39 keeps the corner patches at 100. The step to 121 is changed but not
  // strong, as strong cells would make the result 100 %.
  for (int r = 1; r < kRows - 1; ++r)
    for (int col = 1; col < kColumns - 1; ++col) SetCell(next, col, r, 121);
  d.WriteFrame(next);
  // Columns 1..27 of rows 1..38 changed: 27 × 38 = 1026 of 2160 = 47.5 % -> 48 (even).
  EXPECT_EQ(d.GetChangedPercent(), 48);
}

// ---- Settings ----------------------------------------------------------------------

TEST(MotionDetector, SettersTakeOnlyValuesInRange) {
  // A value out of range is dropped, not clamped: threshold 51 leaves the constructor's 8 and does
  // not become 50. The expected 20 and 255 are likewise the values the detector started with.
  struct Case {
    const char* name;
    void (TMotionDetector::*set)(int32_t);
    int32_t (TMotionDetector::*get)() const;
    int32_t value, expected;
  } cases[] = {
      {"threshold 50", &TMotionDetector::SetThreshold, &TMotionDetector::GetThreshold, 50, 50},
      {"threshold 51", &TMotionDetector::SetThreshold, &TMotionDetector::GetThreshold, 51, 8},
      {"threshold -1", &TMotionDetector::SetThreshold, &TMotionDetector::GetThreshold, -1, 8},
      {"tolerance 100", &TMotionDetector::SetTolerance, &TMotionDetector::GetTolerance, 100, 100},
      {"tolerance 101", &TMotionDetector::SetTolerance, &TMotionDetector::GetTolerance, 101, 20},
      {"tolerance 0", &TMotionDetector::SetTolerance, &TMotionDetector::GetTolerance, 0, 0},
      {"minimum 0", &TMotionDetector::SetMinBrightness, &TMotionDetector::GetMinBrightness, 0, 0},
      {"minimum 256", &TMotionDetector::SetMinBrightness, &TMotionDetector::GetMinBrightness, 256, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMotionDetector d(3, nullptr);
    (d.*c.set)(c.value);
    EXPECT_EQ((d.*c.get)(), c.expected);
  }
}

TEST(MotionDetector, PercentSettersRoundHalvesToEven) {
  // Unlike the plain setters, these clamp: 150 % becomes threshold 50. The scales run to 50 for
  // the threshold, 100 for the tolerance and 255 for the minimum brightness, so 98 % gives 49 and
  // 10 % gives 25.5, rounded to the even 26.
  struct Case {
    const char* name;
    void (TMotionDetector::*set)(int32_t);
    int32_t (TMotionDetector::*get)() const;
    int32_t percent, value;
  } cases[] = {
      {"threshold 98", &TMotionDetector::SetThresholdPercent, &TMotionDetector::GetThreshold, 98, 49},
      {"threshold 1: 0.5 -> 0", &TMotionDetector::SetThresholdPercent, &TMotionDetector::GetThreshold, 1, 0},
      {"threshold 3: 1.5 -> 2", &TMotionDetector::SetThresholdPercent, &TMotionDetector::GetThreshold, 3, 2},
      {"threshold 5: 2.5 -> 2", &TMotionDetector::SetThresholdPercent, &TMotionDetector::GetThreshold, 5, 2},
      {"threshold 150 clamps", &TMotionDetector::SetThresholdPercent, &TMotionDetector::GetThreshold, 150, 50},
      {"threshold -5 clamps", &TMotionDetector::SetThresholdPercent, &TMotionDetector::GetThreshold, -5, 0},
      {"tolerance 80", &TMotionDetector::SetTolerancePercent, &TMotionDetector::GetTolerance, 80, 80},
      {"tolerance 120 clamps", &TMotionDetector::SetTolerancePercent, &TMotionDetector::GetTolerance, 120, 100},
      {"minimum 100", &TMotionDetector::SetMinBrightnessPercent, &TMotionDetector::GetMinBrightness, 100, 255},
      {"minimum 10: 25.5 -> 26", &TMotionDetector::SetMinBrightnessPercent, &TMotionDetector::GetMinBrightness, 10, 26},
      {"minimum 30: 76.5 -> 76", &TMotionDetector::SetMinBrightnessPercent, &TMotionDetector::GetMinBrightness, 30, 76},
      {"minimum 50: 127.5 -> 128", &TMotionDetector::SetMinBrightnessPercent, &TMotionDetector::GetMinBrightness, 50,
       128},
      {"minimum 70: 178.5 -> 178", &TMotionDetector::SetMinBrightnessPercent, &TMotionDetector::GetMinBrightness, 70,
       178},
      {"minimum 1: 2.55 -> 3", &TMotionDetector::SetMinBrightnessPercent, &TMotionDetector::GetMinBrightness, 1, 3},
      {"minimum 0", &TMotionDetector::SetMinBrightnessPercent, &TMotionDetector::GetMinBrightness, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMotionDetector d(3, nullptr);
    (d.*c.set)(c.percent);
    EXPECT_EQ((d.*c.get)(), c.value);
  }
}

TEST(MotionDetector, PercentGettersAndDefaults) {
  TMotionDetector d(3, nullptr);
  EXPECT_EQ(d.GetThresholdPercent(), 16);
  EXPECT_EQ(d.GetTolerancePercent(), 20);
  EXPECT_EQ(d.GetMinBrightnessPercent(), 100);
  // SetDefaults does not restore what the constructor set: threshold and tolerance go from 8 and
  // 20 to 49 and 80.
  d.SetDefaults();
  EXPECT_EQ(d.GetThreshold(), 49);
  EXPECT_EQ(d.GetTolerance(), 80);
  EXPECT_EQ(d.GetMinBrightness(), 255);
  EXPECT_EQ(d.GetThresholdPercent(), 98);
  d.SetMinBrightness(128);
  EXPECT_EQ(d.GetMinBrightnessPercent(), 50);  // 50.196
  d.SetMinBrightness(26);
  EXPECT_EQ(d.GetMinBrightnessPercent(), 10);
}

TEST(MotionDetector, SettingsStreamWithoutArea) {
  TMotionDetector d(3, nullptr);
  // The order is type byte, mode, threshold, tolerance, minimum brightness, disabled flag, area
  // flag and 46 zero bytes: 1 + 1 + 12 + 1 + 2 + 46 = 63 bytes. The flag byte is 1 for a disabled
  // detector, not for an enabled one.
  const std::string expected = Bytes().u8(1).u8(3).i32(8).i32(20).i32(255).u8(0).i16(0).zeros(46).data();
  EXPECT_EQ(Saved(d), expected);
  EXPECT_EQ(expected.size(), static_cast<size_t>(TMotionDetector::kStreamSize));
  // An area that is switched off writes no rectangle.
  d.SetArea({1, 2, 3, 4}, 5, 6);
  d.Disable();
  const std::string disabled = Bytes().u8(1).u8(3).i32(8).i32(20).i32(255).u8(1).i16(0).zeros(46).data();
  EXPECT_EQ(Saved(d), disabled);
}

TEST(MotionDetector, SettingsStreamWithArea) {
  TMotionDetector d(3, nullptr);
  d.SetDefaults();
  // The bottom of -4 lies above the top. The rectangle is stored as given, without being put in
  // order or cut. Its four values and the reference size add 24 bytes between the area flag and
  // the zeros.
  d.SetArea({10, 20, 300, -4}, 640, 480);
  d.SetAreaEnabled(true);
  const std::string expected = Bytes()
                                   .u8(1)
                                   .u8(3)
                                   .i32(49)
                                   .i32(80)
                                   .i32(255)
                                   .u8(0)
                                   .i16(-1)
                                   .i32(10)
                                   .i32(20)
                                   .i32(300)
                                   .i32(-4)
                                   .i32(640)
                                   .i32(480)
                                   .zeros(46)
                                   .data();
  EXPECT_EQ(Saved(d), expected);
  EXPECT_EQ(expected.size(), static_cast<size_t>(TMotionDetector::kStreamSizeWithArea));
}

TEST(MotionDetector, LoadTakesValuesAsStoredAfterTheTypeByte) {
  TMotionDetector d(3, nullptr);
  // Mode 2, threshold 200 (out of range, kept), tolerance 7, minimum 300, disabled byte 5,
  // area flag 1 (any non-zero is on), area and reference size, then 46 bytes not looked at.
  const std::string bytes = Bytes()
                                .u8(2)
                                .i32(200)
                                .i32(7)
                                .i32(300)
                                .u8(5)
                                .i16(1)
                                .i32(1)
                                .i32(2)
                                .i32(3)
                                .i32(4)
                                .i32(50)
                                .i32(60)
                                .raw(std::string(46, 'x'))
                                .i32(0x7777)  // what follows in the camera stream
                                .data();
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  d.LoadFromStream(s);
  // The type byte is not part of this input, hence one less than the full size. The position
  // proves that the 46 unused bytes are passed over and the value after them is left for the next
  // reader.
  EXPECT_EQ(s.GetPosition(), TMotionDetector::kStreamSizeWithArea - 1);
  EXPECT_EQ(d.GetMode(), 2);
  EXPECT_EQ(d.GetThreshold(), 200);
  EXPECT_EQ(d.GetTolerance(), 7);
  EXPECT_EQ(d.GetMinBrightness(), 300);
  EXPECT_FALSE(d.IsEnabled());
  EXPECT_TRUE(d.GetAreaEnabled());
  TRect area;
  int32_t w = 0, h = 0;
  d.GetArea(area, w, h);
  EXPECT_EQ(area, (TRect{1, 2, 3, 4}));
  EXPECT_EQ(w, 50);
  EXPECT_EQ(h, 60);
  // Written back, the values come out as they went in; the flags in their written form.
  EXPECT_EQ(Saved(d), Bytes()
                          .u8(1)
                          .u8(2)
                          .i32(200)
                          .i32(7)
                          .i32(300)
                          .u8(1)
                          .i16(-1)
                          .i32(1)
                          .i32(2)
                          .i32(3)
                          .i32(4)
                          .i32(50)
                          .i32(60)
                          .zeros(46)
                          .data());
}

TEST(MotionDetector, SettingsRoundTrip) {
  TMotionDetector a(3, nullptr);
  a.SetThreshold(33);
  a.SetTolerance(44);
  a.SetMinBrightness(55);
  a.SetArea({5, 6, 7, 8}, 9, 10);
  a.SetAreaEnabled(true);
  a.Disable();
  const std::string bytes = Saved(a);
  // Built with mode 0 while the saved detector has mode 3, so equal bytes at the end show that the
  // mode is loaded as well. The other values differ from the constructor's for the same reason.
  TMotionDetector b(0, nullptr);
  Load(b, bytes.substr(1));
  EXPECT_EQ(Saved(b), bytes);
}

TEST(MotionDetector, ShortSettingsRaiseAndChangeNothing) {
  const std::string full = Bytes().u8(2).i32(9).i32(9).i32(9).u8(1).i16(-1).zeros(24).zeros(46).data();
  // The cuts fall at the start, inside the threshold, just before the area flag, inside the area,
  // and one byte short of the end. The last one shows that even the unused bytes must be there.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{14}, size_t{20}, full.size() - 1}) {
    SCOPED_TRACE(cut);
    TMotionDetector d(3, nullptr);
    try {
      Load(d, full.substr(0, cut));
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Stream I/O error");
    }
    // Even with a single byte missing at the end, no value read before it may have been taken
    // over. Loading has to read everything first and assign afterwards.
    EXPECT_EQ(d.GetThreshold(), 8);
    EXPECT_EQ(d.GetMode(), 3);
    EXPECT_TRUE(d.IsEnabled());
  }
}

// ---- Calibration ----------------------------------------------------------------------

TEST(MotionDetector, CalibrateStepRaisesToleranceOrThreshold) {
  struct Case {
    // A largest difference above the tolerance raises the tolerance; otherwise the threshold
    // rises, or the tolerance once the threshold is at 50. If the difference calls for tolerance
    // and that is already 100, the step returns false and leaves the threshold alone.
    const char* name;
    int threshold, tolerance, largest;
    bool raised;
    int thresholdAfter, toleranceAfter;
  } cases[] = {
      {"quiet: threshold rises", 8, 20, 0, true, 9, 20},
      {"difference above tolerance: tolerance rises", 8, 20, 60, true, 8, 21},
      {"difference at tolerance: threshold rises", 8, 60, 60, true, 9, 60},
      {"threshold at 100 %: tolerance rises", 50, 20, 0, true, 50, 21},
      {"both at 100 %: nothing", 50, 100, 0, false, 50, 100},
      {"difference above, tolerance at 100 %: nothing", 8, 100, 101, false, 8, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMotionDetector d(3, nullptr);
    d.SetThreshold(c.threshold);
    d.SetTolerance(c.tolerance);
    if (c.largest > 0) {
      // Produce the largest difference with a single changed cell.
      const int tol = c.tolerance;
      // A difference is recorded only when it is above the tolerance, so with the case's own value
      // 60 at tolerance 60 would leave 0. The tolerance is put back afterwards without writing
      // another picture, which keeps the measure.
      d.SetTolerance(0);
      d.WriteFrame(Flat(kW, kH, 100));
      TPicture next = Flat(kW, kH, 100);
      SetCell(next, 20, 20, static_cast<uint8_t>(100 + c.largest));
      d.WriteFrame(next);
      ASSERT_EQ(d.GetLargestDifference(), c.largest);
      d.SetTolerance(tol);
    }
    EXPECT_EQ(d.CalibrateStep(), c.raised);
    EXPECT_EQ(d.GetThreshold(), c.thresholdAfter);
    EXPECT_EQ(d.GetTolerance(), c.toleranceAfter);
  }
}

TEST(MotionDetector, BeginCalibrationResetsMeasuresOnce) {
  TMotionDetector d(3, nullptr);
  d.SetTolerance(0);
  d.WriteFrame(Flat(kW, kH, 100));
  TPicture next = Flat(kW, kH, 100);
  SetCell(next, 20, 20, 150);
  d.WriteFrame(next);
  ASSERT_EQ(d.GetLargestDifference(), 50);
  d.BeginCalibration();
  EXPECT_TRUE(d.IsCalibrating());
  EXPECT_EQ(d.GetLargestDifference(), 0);
  EXPECT_EQ(d.GetBrightness(), 0);
  EXPECT_EQ(d.GetStrongChanges(), 0);
  // The reference is now the picture with the changed cell, so going back to the flat one gives
  // the difference of 50 again. That leaves a value which the second BeginCalibration could
  // wrongly clear.
  d.WriteFrame(Flat(kW, kH, 100));
  ASSERT_EQ(d.GetLargestDifference(), 50);
  d.BeginCalibration();  // already calibrating: nothing reset
  EXPECT_EQ(d.GetLargestDifference(), 50);
  d.EndCalibration();
  EXPECT_FALSE(d.IsCalibrating());
}

// ---- Modes, small pictures, JPEG input -----------------------------------------------

TEST(MotionDetector, OtherModesKeepTheirFirstPicture) {
  struct Case {
    uint8_t mode;
    // One row is 2.5 %, rounded to 2. The divisions by 10 keep their fraction: threshold 11 in
    // mode 1 is 22 % and needs 2.2, and threshold 21 in mode 2 needs 2.1, so neither reports
    // motion.
    int threshold;
    bool motion;  // one changed row: 2 %
  } cases[] = {
      {0, 2, true},  {0, 3, false},   // P >= threshold
      {1, 10, true}, {1, 11, false},  // P >= threshold percent / 10
      {2, 20, true}, {2, 21, false},  // P >= threshold / 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 100 + c.threshold);
    TMotionDetector d(c.mode, nullptr);
    d.SetThreshold(c.threshold);
    TPicture first = Flat(kW, kH, 100);
    TPicture moved = first;
    SetCellRows(moved, 2, 1, 121);
    d.WriteFrame(first);
    d.WriteFrame(moved);
    EXPECT_EQ(d.IsMotion(), c.motion);
    d.WriteFrame(moved);  // still compared with the first picture
    // Had the second picture become the reference, as in mode 3, this write would find no
    // difference and give 0.
    EXPECT_EQ(d.GetChangedPercent(), 2);
  }
  // An unknown mode leaves the result as it was.
  TMotionDetector d(7, nullptr);
  d.WriteFrame(Flat(kW, kH, 100));
  TPicture moved = Flat(kW, kH, 100);
  SetCellRows(moved, 2, 10, 200);
  d.WriteFrame(moved);
  EXPECT_FALSE(d.IsMotion());
}

TEST(MotionDetector, PicturesTooSmallForTheCornersAreIgnored) {
  TMotionDetector d(3, nullptr);
  d.SetThreshold(0);
  for (auto size : {std::pair{0, 0}, std::pair{2, 100}, std::pair{100, 2}})
    d.WriteFrame(Flat(size.first, size.second, 9));
  // Had one of the small pictures been kept as the reference, this one would be a change of size
  // and report motion. At threshold 0 any comparison at all would do so.
  d.WriteFrame(Flat(kW, kH, 100));  // the first real picture is still the reference
  EXPECT_FALSE(d.IsMotion());
}

TEST(MotionDetector, JpegFramesAreDecodedAndAnalysed) {
  TPicture a = Flat(kW, kH, 100), b = Flat(kW, kH, 100);
  // Twenty rows are half the grid, below the 80 % limit, and the step of 120 is so far above the
  // tolerance that the losses of JPEG coding do not matter.
  SetCellRows(b, 5, 20, 220);
  TMemoryStream ja, jb;
  EncodeJpeg(a, ja);
  EncodeJpeg(b, jb);
  TMotionDetector d(3, nullptr);
  d.WriteJpegFrame(ja.Memory(), ja.Bytes().size());
  d.WriteJpegFrame(jb.Memory(), jb.Bytes().size());
  EXPECT_TRUE(d.IsMotion());
  EXPECT_THROW(d.WriteJpegFrame("xx", 2), EJpegError);
}

TEST(MotionDetector, HugeStoredThresholdsSaturateAndCalibrationStopsAtTheTop) {
  // Stored settings are loaded without range checks; 2^30 and more once overflowed
  // the percentages and the calibration step.
  struct Case {
    // Doubling 2^30 for the percentage gives 2^31, one more than an int32_t holds, so the result
    // stops at INT32_MAX. In the step, a threshold of 50 or more counts as being at the top and
    // the tolerance rises instead. With a tolerance of INT32_MIN even a largest difference of 0 is
    // above it, so the tolerance rises by one.
    const char* name;
    int32_t threshold, tolerance;
    int32_t thresholdPercent, tolerancePercent;
    bool raised;
    int32_t thresholdAfter, toleranceAfter;
  } cases[] = {
      {"threshold 2^30", 1 << 30, 20, INT32_MAX, 20, true, 1 << 30, 21},
      {"threshold max", INT32_MAX, 20, INT32_MAX, 20, true, INT32_MAX, 21},
      {"both max", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, false, INT32_MAX, INT32_MAX},
      {"threshold min", INT32_MIN, 20, INT32_MIN, 20, true, INT32_MIN + 1, 20},
      {"tolerance min", 8, INT32_MIN, 16, INT32_MIN, true, 8, INT32_MIN + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMotionDetector d(3, nullptr);
    // The settings go in through the stream because SetThreshold and SetTolerance would refuse
    // these values.
    Load(d, Bytes().u8(3).i32(c.threshold).i32(c.tolerance).i32(255).u8(0).i16(0).zeros(46).data());
    EXPECT_EQ(d.GetThresholdPercent(), c.thresholdPercent);
    EXPECT_EQ(d.GetTolerancePercent(), c.tolerancePercent);
    EXPECT_EQ(d.CalibrateStep(), c.raised);
    EXPECT_EQ(d.GetThreshold(), c.thresholdAfter);
    EXPECT_EQ(d.GetTolerance(), c.toleranceAfter);
    // Analysing pictures with such settings stays defined too.
    d.WriteFrame(Flat(kW, kH, 100));
    d.WriteFrame(Flat(kW, kH, 200));
    d.IsMotion();
  }
}

// A JPEG frame's grid is built band by band while it is decoded; the detector's
// findings are those of the decoded picture handed in whole, for sizes whose grid
// rows and columns are cut at the edges too.
TEST(MotionDetector, JpegFramesGiveWhatTheirDecodedPicturesGive) {
  const std::pair<int, int> sizes[] = {{160, 120}, {161, 121}, {3, 3}, {4, 50}, {640, 480}, {1281, 723}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    TMotionDetector byJpeg(3, nullptr), byPicture(3, nullptr);
    for (TMotionDetector* d : {&byJpeg, &byPicture}) {
      d->SetTolerance(5);
      d->SetThreshold(1);
    }
    // The seed runs on through all four frames, so each gets other noise. Its arithmetic is
    // unsigned and wraps around by definition, which makes the pictures the same on every run.
    uint32_t seed = 7;
    for (int frame = 0; frame < 4; ++frame) {
      TPicture p(w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x) {
          seed = seed * 1664525u + 1013904223u;
          // x counts bytes, so x / 3 is the pixel's column: the pattern is equal in the three
          // channels and the noise is not. The sum is at most 199 + 15 = 214 and fits a byte. The
          // frame number shifts the pattern by 17 so that successive frames differ.
          p.ScanLine(y)[x] = static_cast<uint8_t>(((x / 3 + y + frame * 17) % 200) + (seed >> 28));
        }
      TMemoryStream jpeg;
      EncodeJpeg(p, jpeg);
      TPicture decoded;
      // The comparison uses the decoded JPEG and not p, because the coding is lossy and p would
      // give other cell means.
      DecodeJpeg(jpeg.Memory(), jpeg.Bytes().size(), decoded);
      byJpeg.WriteJpegFrame(jpeg.Memory(), jpeg.Bytes().size());
      byPicture.WriteFrame(decoded);
      EXPECT_EQ(byJpeg.IsMotion(), byPicture.IsMotion()) << frame;
      EXPECT_EQ(byJpeg.GetChangedPercent(), byPicture.GetChangedPercent()) << frame;
      EXPECT_EQ(byJpeg.GetLargestDifference(), byPicture.GetLargestDifference()) << frame;
      EXPECT_EQ(byJpeg.GetStrongChanges(), byPicture.GetStrongChanges()) << frame;
      EXPECT_EQ(byJpeg.GetBrightness(), byPicture.GetBrightness()) << frame;
    }
  }
  // A JPEG that cannot be decoded changes nothing and raises.
  TMotionDetector d(3, nullptr);
  const std::string junk = "not a jpeg";
  EXPECT_THROW(d.WriteJpegFrame(junk.data(), junk.size()), Exception);
  EXPECT_FALSE(d.IsMotion());
}
