#include "core/media/MotionDetector.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/Rounding.h"
#include "core/base/StreamEncoding.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

constexpr int kReservedBytes = 46;

void WriteByte(TStream& s, uint8_t value) { WriteBuf(s, &value, 1); }
uint8_t ReadByte(TStream& s) {
  uint8_t value = 0;
  ReadBuf(s, &value, 1);
  return value;
}

// Scale of one direction: 1, and one more for each halving that the size needs
// to come down to the limit (160 across, 120 down): 160 gives 1, 320 gives 2, 640 gives 3.
int GridScale(int size, int limit) {
  int scale = 1;
  while (size > limit) {
    ++scale;
    size /= 2;
  }
  return scale;
}

inline int PixelLevel(const uint8_t* p) { return (p[0] + p[1] + p[2]) / 3; }

// Mean level of the full 3 x 3 patch whose top-left pixel is (x, y).
int32_t PatchMean(const TPicture& picture, int x, int y) {
  int sum = 0;
  for (int dy = 0; dy < 3; ++dy) {
    const uint8_t* p = picture.ScanLine(y + dy) + 3 * x;
    sum += PixelLevel(p) + PixelLevel(p + 3) + PixelLevel(p + 6);
  }
  return sum / 9;
}

}  // namespace

TMotionDetector::TMotionDetector(uint8_t mode, TCommonCamera* owner, const Clock& clock)
    : mode_(mode), clock_(clock), owner_(owner) {}

TMotionDetector::~TMotionDetector() = default;

// ---- Settings stream ----------------------------------------------------------------
//
//   u8   detector type (1)
//   u8   mode
//   i32  threshold, i32 tolerance, i32 minimum brightness
//   u8   disabled (0 or 1)
//   i16  area enabled (0 or -1)
//   only when enabled: 4 x i32 area left, top, right, bottom; i32 reference width, height
//   46 zero bytes

void TMotionDetector::SaveToStream(TStream& stream) const {
  TLockGuard guard(lock_);
  WriteByte(stream, GetDetectorType());
  WriteByte(stream, mode_);
  WriteInt32(stream, threshold_);
  WriteInt32(stream, tolerance_);
  WriteInt32(stream, minBrightness_);
  WriteByte(stream, disabled_ ? 1 : 0);
  WriteInt16(stream, areaEnabled_ ? -1 : 0);
  if (areaEnabled_) {
    WriteInt32(stream, area_.Left);
    WriteInt32(stream, area_.Top);
    WriteInt32(stream, area_.Right);
    WriteInt32(stream, area_.Bottom);
    WriteInt32(stream, referenceWidth_);
    WriteInt32(stream, referenceHeight_);
  }
  const uint8_t reserved[kReservedBytes] = {};
  WriteBuf(stream, reserved, kReservedBytes);
}

void TMotionDetector::LoadFromStream(TStream& stream) {
  TLockGuard guard(lock_);
  // Read everything first, so that a short stream leaves the settings as they were.
  const uint8_t mode = ReadByte(stream);
  const int32_t threshold = ReadInt32(stream);
  const int32_t tolerance = ReadInt32(stream);
  const int32_t minBrightness = ReadInt32(stream);
  const bool disabled = ReadByte(stream) != 0;
  const bool areaEnabled = ReadInt16(stream) != 0;
  TRect area = area_;
  int32_t referenceWidth = referenceWidth_, referenceHeight = referenceHeight_;
  if (areaEnabled) {
    area.Left = ReadInt32(stream);
    area.Top = ReadInt32(stream);
    area.Right = ReadInt32(stream);
    area.Bottom = ReadInt32(stream);
    referenceWidth = ReadInt32(stream);
    referenceHeight = ReadInt32(stream);
  }
  uint8_t reserved[kReservedBytes];
  ReadBuf(stream, reserved, kReservedBytes);
  mode_ = mode;
  threshold_ = threshold;
  tolerance_ = tolerance;
  minBrightness_ = minBrightness;
  disabled_ = disabled;
  areaEnabled_ = areaEnabled;
  area_ = area;
  referenceWidth_ = referenceWidth;
  referenceHeight_ = referenceHeight;
}

void TMotionDetector::SetDefaults() {
  SetThresholdPercent(98);
  SetTolerancePercent(80);
  SetMinBrightnessPercent(100);
}

// ---- Analysis -----------------------------------------------------------------------

namespace {

// Where the grid's cells lie in a picture of a size.
struct GridShape {
  int width = 0, height = 0, stepX = 1, stepY = 1, columns = 0, rows = 0, fullColumns = 0;
};

GridShape ShapeOf(int width, int height) {
  GridShape g;
  g.width = width;
  g.height = height;
  g.stepX = 3 * GridScale(width, 160);
  g.stepY = 3 * GridScale(height, 120);
  g.columns = width / g.stepX + (width % g.stepX != 0 ? 1 : 0);
  g.rows = height / g.stepY + (height % g.stepY != 0 ? 1 : 0);
  // Columns whose patch is 3 pixels wide; the last one may be cut at the right edge.
  g.fullColumns = std::min(g.columns, (width - 3) / g.stepX + 1);
  return g;
}

// The picture rows that grid row j needs: up to (not including) this one.
int RowsNeeded(const GridShape& g, int j) { return j * g.stepY + std::min(3, g.height - j * g.stepY); }

// Where a cell's patch begins in the picture the grid is built from: in the whole
// picture, or in the picture of the sampled pixels only (the patch's pixels are
// neighbours there too, as every pixel of every patch is sampled).
struct WholePicture {
  const GridShape& g;
  int X(int i) const { return i * g.stepX; }
  int Y(int j) const { return j * g.stepY; }
};

// Cells of the grid rows j0 .. j1 - 1. Patch sizes are those of the whole picture.
template <class Map>
void BuildGridRows(const TPicture& picture, const GridShape& g, const Map& map, int32_t* cells, int j0, int j1) {
  int32_t* cell = cells + static_cast<size_t>(j0) * g.columns;
  for (int j = j0; j < j1; ++j) {
    const int y = map.Y(j);
    const int patchHeight = std::min(3, g.height - j * g.stepY);
    int first = 0;
    if (patchHeight == 3) {
      const uint8_t* r0 = picture.ScanLine(y);
      const uint8_t* r1 = picture.ScanLine(y + 1);
      const uint8_t* r2 = picture.ScanLine(y + 2);
      for (int i = 0; i < g.fullColumns; ++i) {
        const size_t o = static_cast<size_t>(map.X(i)) * 3;
        const int sum = PixelLevel(r0 + o) + PixelLevel(r0 + o + 3) + PixelLevel(r0 + o + 6) + PixelLevel(r1 + o) +
                        PixelLevel(r1 + o + 3) + PixelLevel(r1 + o + 6) + PixelLevel(r2 + o) + PixelLevel(r2 + o + 3) +
                        PixelLevel(r2 + o + 6);
        *cell++ = sum / 9;
      }
      first = g.fullColumns;
    }
    // Patches cut at the right or bottom edge.
    for (int i = first; i < g.columns; ++i) {
      const int x = map.X(i);
      const int patchWidth = std::min(3, g.width - i * g.stepX);
      int sum = 0;
      for (int dy = 0; dy < patchHeight; ++dy) {
        const uint8_t* p = picture.ScanLine(y + dy) + 3 * x;
        for (int dx = 0; dx < patchWidth; ++dx) sum += PixelLevel(p + 3 * dx);
      }
      *cell++ = sum / (patchWidth * patchHeight);
    }
  }
}

// The corner patches, whose top-left pixels are (left, top), (left, bottom),
// (right, top) and (right, bottom) in the picture read.
void BuildCorners(const TPicture& picture, int right, int bottom, TReferentialWidePixels& corners) {
  corners[0] = PatchMean(picture, 0, 0);
  corners[1] = PatchMean(picture, 0, bottom);
  corners[2] = PatchMean(picture, right, 0);
  corners[3] = PatchMean(picture, right, bottom);
}

void BuildCorners(const TPicture& picture, TReferentialWidePixels& corners) {
  BuildCorners(picture, picture.Width() - 3, picture.Height() - 3, corners);
}

}  // namespace

void TMotionDetector::BuildGrid(const TPicture& picture, TWidePixelGrid& grid, TReferentialWidePixels& corners) {
  const GridShape g = ShapeOf(picture.Width(), picture.Height());
  grid.Columns = g.columns;
  grid.Rows = g.rows;
  grid.Cells.resize(static_cast<size_t>(g.columns) * g.rows);  // keeps the block at a stable size
  BuildGridRows(picture, g, WholePicture{g}, grid.Cells.data(), 0, g.rows);
  BuildCorners(picture, corners);
}

// The grid of a picture being decoded, built band by band while the rows are warm.
struct TMotionDetector::BandBuilder {
  TWidePixelGrid* grid;
  GridShape shape;
  int done = 0;  // grid rows built
  bool usable = false;

  static void OnBand(void* context, const TPicture& picture, int firstRow, int rowCount) {
    auto& b = *static_cast<BandBuilder*>(context);
    if (firstRow == 0) b.Start(picture);
    if (!b.usable) return;
    const int ready = firstRow + rowCount;
    int upTo = b.done;
    while (upTo < b.shape.rows && RowsNeeded(b.shape, upTo) <= ready) ++upTo;
    if (upTo > b.done) BuildGridRows(picture, b.shape, WholePicture{b.shape}, b.grid->Cells.data(), b.done, upTo);
    b.done = upTo;
  }
  void Start(const TPicture& picture) {
    done = 0;
    usable = picture.Width() >= 3 && picture.Height() >= 3;
    if (!usable) return;
    shape = ShapeOf(picture.Width(), picture.Height());
    grid->Columns = shape.columns;
    grid->Rows = shape.rows;
    grid->Cells.resize(static_cast<size_t>(shape.columns) * shape.rows);
  }
  // Whether the whole grid is built (a decode that failed half-way leaves it not).
  bool Complete() const { return usable && done == shape.rows; }
};

// The pixels a grid reads, chosen when a JPEG's header is read: the columns and
// rows of every patch (the corner patches included), so that only they are decoded.
struct TMotionDetector::SampleLayout : TJpegSampling {
  GridShape shape;
  bool usable = false;
  std::vector<int> cellColumn, cellRow;  // where each grid column's and row's patch begins among the samples
  int cornerColumn = 0, cornerRow = 0;   // where the right and bottom corner patches begin

  static void Pick(int size, int step, int count, std::vector<int>& picked, std::vector<int>& cellAt, int& cornerAt) {
    picked.clear();
    for (int i = 0; i < count; ++i)
      for (int d = 0; d < 3 && i * step + d < size; ++d) picked.push_back(i * step + d);
    for (int d = 3; d >= 1; --d) picked.push_back(size - d);  // the right or bottom corner patch
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    cellAt.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      cellAt[static_cast<size_t>(i)] =
          static_cast<int>(std::lower_bound(picked.begin(), picked.end(), i * step) - picked.begin());
    cornerAt = static_cast<int>(std::lower_bound(picked.begin(), picked.end(), size - 3) - picked.begin());
  }
  void Choose(int width, int height, std::vector<int>& columns, std::vector<int>& rows) override {
    usable = width >= 3 && height >= 3;
    if (!usable) return;  // nothing to analyse: nothing to decode
    shape = ShapeOf(width, height);
    Pick(width, shape.stepX, shape.columns, columns, cellColumn, cornerColumn);
    Pick(height, shape.stepY, shape.rows, rows, cellRow, cornerRow);
  }
  int X(int i) const { return cellColumn[static_cast<size_t>(i)]; }
  int Y(int j) const { return cellRow[static_cast<size_t>(j)]; }
};

int32_t TMotionDetector::Compare() {
  const TWidePixelGrid& ref = reference_;
  const TWidePixelGrid& now = work_;
  if (now.Columns != ref.Columns || now.Rows != ref.Rows) return 100;

  // Corner differences, weighted by the brighter value: Trunc(Max(K, K') / 100 × (K − K')).
  // Integer arithmetic gives the exact value, which the real division only approximates.
  int64_t d[4];
  for (int i = 0; i < 4; ++i) {
    const int64_t k = referenceCorners_[i], k2 = workCorners_[i];
    d[i] = std::max(k, k2) * (k - k2) / 100;  // division truncates toward zero
  }
  bool allLarge = true;
  bool sameShift = true;
  for (int i = 0; i < 4; ++i) allLarge = allLarge && std::llabs(d[i]) > 5;
  for (int i = 1; i < 4; ++i) sameShift = sameShift && std::llabs(d[i]) >= 2 && std::llabs(d[i] - d[0]) <= 3;
  if (allLarge || sameShift) return 0;  // the picture changed as a whole

  const int64_t columns = ref.Columns, rows = ref.Rows;
  const int64_t total = columns * rows;
  int64_t changed = 0;
  int64_t strong = 0;
  int32_t largest = 0;
  long double running = 0;

  // A detection area drawn on a picture of no size has no meaning: it counts as no area.
  const bool useArea = areaEnabled_ && referenceWidth_ > 0 && referenceHeight_ > 0;
  int64_t left = 0, right = columns - 1, top = 0, bottom = rows - 1;
  if (useArea) {
    left = RoundRatio(int64_t{area_.Left} * columns, referenceWidth_);
    right = RoundRatio(int64_t{area_.Right} * columns, referenceWidth_);
    top = RoundRatio(int64_t{area_.Top} * rows, referenceHeight_);
    bottom = RoundRatio(int64_t{area_.Bottom} * rows, referenceHeight_);
  }
  // Cells outside the area count as unchanged; clamping the bounds to the grid
  // only skips those cells sooner.
  const int64_t firstRow = std::max<int64_t>(top, 0), lastRow = std::min<int64_t>(bottom, rows - 1);
  const int64_t firstColumn = std::max<int64_t>(left, 0), lastColumn = std::min<int64_t>(right, columns - 1);
  // Cell values are 0..255, so the per-row counts and products fit 32 bits and the
  // loop below runs on vectors. Settings loaded from a stream are not range-checked:
  // the strong limit is clamped so that any tolerance compares correctly.
  const int32_t tolerance = tolerance_;
  const int32_t strongLimit = static_cast<int32_t>(std::clamp<int64_t>(
      int64_t{11} * tolerance, INT32_MIN, INT32_MAX));  // 10 D > 11 tolerance is D > 1.1 × tolerance
  for (int64_t j = firstRow; j <= lastRow; ++j) {
    const int32_t* r = ref.Cells.data() + j * columns;
    const int32_t* n = now.Cells.data() + j * columns;
    int32_t rowChanged = 0, rowStrong = 0, rowLargest = 0;
    for (int64_t i = firstColumn; i <= lastColumn; ++i) {
      const int32_t diff = std::abs(r[i] - n[i]);
      const bool isChanged = diff > tolerance;
      rowChanged += isChanged;
      rowStrong += 10 * diff > strongLimit;  // implies changed
      rowLargest = std::max(rowLargest, isChanged ? diff : 0);
    }
    changed += rowChanged;
    strong += rowStrong;
    largest = std::max(largest, rowLargest);
  }
  // Running brightness b = (value + b) / 2 over the inside cells in visiting order.
  // Each later cell halves the share of the earlier ones: everything before the
  // last 128 cells adds less than 255 / 2^128 < 2^-120, far below the last bit that
  // extended precision keeps for any value near a half, so running the chain over
  // the last 128 cells gives the same Round(b) as the whole chain, at a fraction of
  // the cost on large grids. (Halving by a product is exact, like the division.)
  const int64_t insideColumns = std::max<int64_t>(lastColumn - firstColumn + 1, 0);
  const int64_t inside = insideColumns * std::max<int64_t>(lastRow - firstRow + 1, 0);
  for (int64_t k = std::max<int64_t>(inside - 128, 0); k < inside; ++k) {
    const int64_t j = firstRow + k / insideColumns, i = firstColumn + k % insideColumns;
    running = (now.Cells[static_cast<size_t>(j * columns + i)] + running) * 0.5L;
  }
  strongChanges_ = static_cast<int32_t>(strong);
  largestDifference_ = largest;

  int32_t percent;
  const int64_t thresholdPercent = int64_t{2} * threshold_;
  if (!keepLargeChanges_ && 5 * strong > 4 * total) {
    percent = 0;  // more than 80 % of the cells: too large to be motion
  } else if (1000 * strong > (100 - thresholdPercent) * total) {
    percent = 100;  // strong > (0.1 − T × 0.1 / 100) × total
  } else {
    percent = static_cast<int32_t>(RoundRatio(100 * changed, total));
  }
  brightness_ = static_cast<int32_t>(RoundHalfEven(running));
  return percent;
}

void TMotionDetector::WriteFrame(const TPicture& picture) {
  TDetectorNotify notify;
  {
    TLockGuard guard(lock_);
    notify = Analyse(picture.Width(), picture.Height(), &picture, nullptr);
  }
  Notify(notify);
}

void TMotionDetector::WriteJpegFrame(const void* data, size_t size, int* pictureWidth, int* pictureHeight) {
  TDetectorNotify notify;
  {
    // The decode runs outside the detector's lock (readers of the settings and the
    // result do not wait for it). Only the pixels the grid reads are decoded; a
    // layout the sampled decode leaves aside is decoded whole, and the grid is then
    // built from each band of rows as the decoder delivers it, while those rows are
    // still in the cache.
    std::lock_guard<std::mutex> decoding(decodeLock_);
    if (!sampleLayout_) sampleLayout_ = std::make_unique<SampleLayout>();
    SampleLayout& layout = *sampleLayout_;
    int width = 0, height = 0;
    if (decoder_.DecodeSamples(data, size, layout, workPicture_, width, height)) {
      if (layout.usable) {
        const GridShape& g = layout.shape;
        bandGrid_.Columns = g.columns;
        bandGrid_.Rows = g.rows;
        bandGrid_.Cells.resize(static_cast<size_t>(g.columns) * g.rows);
        BuildGridRows(workPicture_, g, layout, bandGrid_.Cells.data(), 0, g.rows);
        BuildCorners(workPicture_, layout.cornerColumn, layout.cornerRow, bandCorners_);
      }
      if (pictureWidth) *pictureWidth = width;
      if (pictureHeight) *pictureHeight = height;
      TLockGuard guard(lock_);
      notify = Analyse(width, height, nullptr, layout.usable ? &bandGrid_ : nullptr);
    } else {
      BandBuilder band{&bandGrid_, {}};
      decoder_.Decode(data, size, workPicture_, TJpegDecodeSpeed::Quality, &BandBuilder::OnBand, &band);
      if (band.Complete()) BuildCorners(workPicture_, bandCorners_);
      if (pictureWidth) *pictureWidth = workPicture_.Width();
      if (pictureHeight) *pictureHeight = workPicture_.Height();
      TLockGuard guard(lock_);
      notify =
          Analyse(workPicture_.Width(), workPicture_.Height(), &workPicture_, band.Complete() ? &bandGrid_ : nullptr);
    }
  }
  // Like WriteFrame, the callback runs with the lock left: it may reach a window
  // that reads the detector from another thread.
  Notify(notify);
}

TDetectorNotify TMotionDetector::Analyse(int width, int height, const TPicture* picture, TWidePixelGrid* built) {
  if (width < 3 || height < 3 || (built == nullptr && (picture == nullptr || picture->Empty()))) return {};
  TDetectorNotify notify;
  // A grid built while decoding (with its corners in bandCorners_) is taken over by
  // swapping blocks, so that none is allocated.
  auto take = [&](TWidePixelGrid& grid, TReferentialWidePixels& corners) {
    if (built) {
      std::swap(grid, *built);
      corners = bandCorners_;
    } else {
      BuildGrid(*picture, grid, corners);
    }
  };
  try {
    largestDifference_ = 0;
    if (reference_.Empty()) {
      motion_ = false;
      take(reference_, referenceCorners_);
      return {};
    }
    if (mode_ <= kGridMode) {
      take(work_, workCorners_);
      const bool sizeChanged = work_.Columns != reference_.Columns || work_.Rows != reference_.Rows;
      const int64_t percent = Compare();
      changedPercent_ = static_cast<int32_t>(percent);
      const bool brightEnough = minBrightness_ == 255 || brightness_ >= minBrightness_;
      switch (mode_) {
        case 0:
          motion_ = percent >= threshold_;
          break;
        case 1:
          motion_ = 10 * percent >= int64_t{2} * threshold_;
          break;
        default:  // 2 and the grid mode: P >= threshold / 10
          motion_ = 10 * percent >= threshold_ && brightEnough;
      }
      // The grid mode follows the scene; the other modes keep their first
      // picture as long as the size stays.
      if (mode_ == kGridMode || sizeChanged) {
        std::swap(reference_, work_);
        referenceCorners_ = workCorners_;
      }
    }
    if (suspended_ && clock_.NowMs() >= suspensionStart_ + static_cast<int64_t>(suspensionLength_)) {
      suspended_ = false;
      notify = onNotify_;
    }
  } catch (const std::exception& e) {
    throw Exception(std::string("MotionDetector/WriteFrame: ") + e.what());
  }
  return notify;
}

bool TMotionDetector::IsMotion() const {
  TLockGuard guard(lock_);
  return motion_ && !suspended_ && !disabled_;
}

TMotionDetectorState TMotionDetector::GetState() const {
  TLockGuard guard(lock_);
  return {!disabled_, suspended_, motion_ && !suspended_ && !disabled_};
}

// ---- Settings -----------------------------------------------------------------------

int32_t TMotionDetector::GetThreshold() const {
  TLockGuard guard(lock_);
  return threshold_;
}

void TMotionDetector::SetThreshold(int32_t value) {
  TLockGuard guard(lock_);
  if (value != threshold_ && value >= 0 && value <= 50) threshold_ = value;
}

int32_t TMotionDetector::GetTolerance() const {
  TLockGuard guard(lock_);
  return tolerance_;
}

void TMotionDetector::SetTolerance(int32_t value) {
  TLockGuard guard(lock_);
  if (value != tolerance_ && value >= 0 && value <= 100) tolerance_ = value;
}

int32_t TMotionDetector::GetMinBrightness() const {
  TLockGuard guard(lock_);
  return minBrightness_;
}

void TMotionDetector::SetMinBrightness(int32_t value) {
  TLockGuard guard(lock_);
  if (value != minBrightness_ && value >= 0 && value <= 255) minBrightness_ = value;
}

namespace {
int32_t ClampPercent(int32_t p) { return std::clamp(p, 0, 100); }
// Stored settings are taken without range checks, so a percentage of a stored value
// may lie beyond 32 bits: it is computed in 64 bits and saturated.
int32_t Saturate(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
}  // namespace

int32_t TMotionDetector::GetThresholdPercent() const {
  TLockGuard guard(lock_);
  return Saturate(RoundRatio(int64_t{threshold_} * 100, 50));
}

void TMotionDetector::SetThresholdPercent(int32_t percent) {
  SetThreshold(static_cast<int32_t>(RoundRatio(ClampPercent(percent), 2)));  // Round(p × 0.5)
}

int32_t TMotionDetector::GetTolerancePercent() const {
  TLockGuard guard(lock_);
  return Saturate(RoundRatio(int64_t{tolerance_} * 100, 100));
}

void TMotionDetector::SetTolerancePercent(int32_t percent) { SetTolerance(ClampPercent(percent)); }

int32_t TMotionDetector::GetMinBrightnessPercent() const {
  TLockGuard guard(lock_);
  return Saturate(RoundRatio(int64_t{minBrightness_} * 100, 255));
}

void TMotionDetector::SetMinBrightnessPercent(int32_t percent) {
  SetMinBrightness(static_cast<int32_t>(RoundRatio(int64_t{ClampPercent(percent)} * 255, 100)));  // Round(p × 2.55)
}

int32_t TMotionDetector::GetBrightnessPercent() const {
  TLockGuard guard(lock_);
  return Saturate(RoundRatio(int64_t{brightness_} * 100, 255));
}

int32_t TMotionDetector::GetBrightness() const {
  TLockGuard guard(lock_);
  return brightness_;
}

int32_t TMotionDetector::GetLargestDifference() const {
  TLockGuard guard(lock_);
  return largestDifference_;
}

int32_t TMotionDetector::GetChangedPercent() const {
  TLockGuard guard(lock_);
  return changedPercent_;
}

int32_t TMotionDetector::GetStrongChanges() const {
  TLockGuard guard(lock_);
  return strongChanges_;
}

uint8_t TMotionDetector::GetMode() const {
  TLockGuard guard(lock_);
  return mode_;
}

// ---- State --------------------------------------------------------------------------

void TMotionDetector::Notify(const TDetectorNotify& callback) {
  if (callback) callback(owner_);
}

void TMotionDetector::Enable() {
  TDetectorNotify notify;
  {
    TLockGuard guard(lock_);
    if (!disabled_) return;
    disabled_ = false;
    notify = onNotify_;
  }
  Notify(notify);
}

void TMotionDetector::Disable() {
  TDetectorNotify notify;
  {
    TLockGuard guard(lock_);
    if (disabled_) return;
    disabled_ = true;
    notify = onNotify_;
  }
  Notify(notify);
}

bool TMotionDetector::IsEnabled() const {
  TLockGuard guard(lock_);
  return !disabled_;
}

void TMotionDetector::Suspend(uint32_t milliseconds) {
  if (milliseconds == 0) return;
  TDetectorNotify notify;
  {
    TLockGuard guard(lock_);
    suspended_ = true;
    suspensionStart_ = clock_.NowMs();
    suspensionLength_ = milliseconds;
    notify = onNotify_;
  }
  Notify(notify);
}

bool TMotionDetector::IsSuspended() const {
  TLockGuard guard(lock_);
  return suspended_;
}

bool TMotionDetector::GetAreaEnabled() const {
  TLockGuard guard(lock_);
  return areaEnabled_;
}

void TMotionDetector::SetAreaEnabled(bool enabled) {
  TLockGuard guard(lock_);
  areaEnabled_ = enabled;
}

void TMotionDetector::GetArea(TRect& area, int32_t& referenceWidth, int32_t& referenceHeight) const {
  TLockGuard guard(lock_);
  area = area_;
  referenceWidth = referenceWidth_;
  referenceHeight = referenceHeight_;
}

void TMotionDetector::SetArea(const TRect& area, int32_t referenceWidth, int32_t referenceHeight) {
  TLockGuard guard(lock_);
  area_ = area;
  referenceWidth_ = referenceWidth;
  referenceHeight_ = referenceHeight;
}

void TMotionDetector::SetOnNotify(TDetectorNotify callback) {
  TLockGuard guard(lock_);
  onNotify_ = std::move(callback);
}

void TMotionDetector::ClearReference() {
  TLockGuard guard(lock_);
  reference_.Columns = reference_.Rows = 0;  // the block stays for the next reference
}

void TMotionDetector::DisableGlobalChangeFilter() {
  TLockGuard guard(lock_);
  keepLargeChanges_ = true;
}

void TMotionDetector::BeginCalibration() {
  TLockGuard guard(lock_);
  if (calibrating_) return;
  calibrating_ = true;
  largestDifference_ = 0;
  brightness_ = 0;
  strongChanges_ = 0;
}

void TMotionDetector::EndCalibration() {
  TLockGuard guard(lock_);
  calibrating_ = false;
}

bool TMotionDetector::IsCalibrating() const {
  TLockGuard guard(lock_);
  return calibrating_;
}

bool TMotionDetector::CalibrateStep() {
  TLockGuard guard(lock_);
  // A stored value may already lie above 100 %: it counts as the top, and never rises.
  const bool thresholdAtTop = GetThresholdPercent() >= 100;
  if (largestDifference_ > tolerance_ || thresholdAtTop) {
    if (GetTolerancePercent() < 100) {
      ++tolerance_;
      return true;
    }
    return false;
  }
  ++threshold_;
  return true;
}

}  // namespace vistrel
