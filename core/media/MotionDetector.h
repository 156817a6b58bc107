#pragma once
// The motion detector of a camera. Each picture is reduced to a coarse grid of
// mean brightness values (at most 9 pixels read per cell), compared with the
// grid of the previous picture, changes of the whole picture at once (a light
// switched on, the camera's automatic exposure) are rejected by looking at the
// four corners, and motion is reported when enough cells changed by more than
// the tolerance.
//
// The detector runs on every frame of every camera: it reads the picture's rows
// in place and keeps two grids that it swaps, so it allocates nothing per frame
// once the picture size is stable.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/Clock.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

class TCommonCamera;

// A grid of cell values (one per cell, row by row from the top, each row from the left).
struct TWidePixelGrid {
  int32_t Columns = 0;
  int32_t Rows = 0;
  std::vector<int32_t> Cells;
  bool Empty() const { return Columns == 0 || Rows == 0; }
  int32_t At(int32_t column, int32_t row) const { return Cells[static_cast<size_t>(row) * Columns + column]; }
};

// Corner values: 0 top-left, 1 bottom-left, 2 top-right, 3 bottom-right.
using TReferentialWidePixels = std::array<int32_t, 4>;

// Called with the owner camera when the detector's state changes (enabled,
// disabled, suspended, suspension over); always outside the detector's lock.
using TDetectorNotify = std::function<void(TCommonCamera* owner)>;

// What a frame's path reads of a detector, under one lock: whether it is enabled,
// suspended, and whether its last analysed picture showed motion (IsMotion).
struct TMotionDetectorState {
  bool Enabled = false;
  bool Suspended = false;
  bool Motion = false;
};

class TMotionDetector {
 public:
  static constexpr uint8_t kGridMode = 3;
  // Bytes of the settings stream: without and with the detection area.
  static constexpr int kStreamSize = 63;
  static constexpr int kStreamSizeWithArea = 87;

  // The clock gives the suspension its time; tests hand in a ManualClock.
  TMotionDetector(uint8_t mode, TCommonCamera* owner, const Clock& clock = RealClock());
  virtual ~TMotionDetector();
  TMotionDetector(const TMotionDetector&) = delete;
  TMotionDetector& operator=(const TMotionDetector&) = delete;

  virtual uint8_t GetDetectorType() const { return 1; }
  // Writes the settings (type byte first; see the .cpp for the layout).
  virtual void SaveToStream(TStream& stream) const;
  // Reads the settings after the type byte, which the camera reads to choose
  // the detector class. Values are taken as stored, without range checks.
  virtual void LoadFromStream(TStream& stream);

  // Threshold 49, tolerance 80, minimum brightness 255: what a camera starts with.
  void SetDefaults();

  // Analyses one picture. Empty pictures, and pictures narrower or lower than
  // the 3 pixels a corner patch needs, are ignored. Failures are raised as
  // "MotionDetector/WriteFrame: " + message.
  void WriteFrame(const TPicture& picture);
  // Decodes the JPEG into the detector's own work picture and analyses it. A
  // caller that decodes the frame anyway (to show it) hands the picture to
  // WriteFrame instead, so that each frame is decoded once.
  // The picture's size, when asked for, is what the decode read from its header.
  void WriteJpegFrame(const void* data, size_t size, int* width = nullptr, int* height = nullptr);

  // Motion of the last analysed picture, unless suspended or disabled.
  bool IsMotion() const;
  // IsEnabled, IsSuspended and IsMotion at one moment.
  TMotionDetectorState GetState() const;

  int32_t GetThreshold() const;
  void SetThreshold(int32_t value);  // 0..50 tenths of a percent; others are ignored
  int32_t GetTolerance() const;
  void SetTolerance(int32_t value);  // 0..100
  int32_t GetMinBrightness() const;
  void SetMinBrightness(int32_t value);  // 0..255; 255 switches the test off

  int32_t GetThresholdPercent() const;
  void SetThresholdPercent(int32_t percent);
  int32_t GetTolerancePercent() const;
  void SetTolerancePercent(int32_t percent);
  int32_t GetMinBrightnessPercent() const;
  void SetMinBrightnessPercent(int32_t percent);
  int32_t GetBrightnessPercent() const;
  int32_t GetBrightness() const;
  int32_t GetLargestDifference() const;
  int32_t GetStrongChanges() const;
  // The changed percentage of the last compared picture (100 after a size change,
  // 0 after a change of the whole picture).
  int32_t GetChangedPercent() const;
  uint8_t GetMode() const;

  void Enable();
  void Disable();
  bool IsEnabled() const;

  // Suppresses motion for the milliseconds given (0 does nothing). The
  // suspension is lifted only by an analysed picture after its end.
  void Suspend(uint32_t milliseconds);
  bool IsSuspended() const;

  bool GetAreaEnabled() const;
  void SetAreaEnabled(bool enabled);
  // The area in pixels of a picture of the reference size it was drawn on.
  void GetArea(TRect& area, int32_t& referenceWidth, int32_t& referenceHeight) const;
  void SetArea(const TRect& area, int32_t referenceWidth, int32_t referenceHeight);

  void SetOnNotify(TDetectorNotify callback);

  // The next picture becomes the new reference (the capture format changed).
  void ClearReference();
  // Keeps changes of more than 80 % of the cells (the sensitivity dialog wants to see them).
  void DisableGlobalChangeFilter();

  // Calibration by the sensitivity dialog.
  void BeginCalibration();
  void EndCalibration();
  bool IsCalibrating() const;
  // Raises the tolerance or the threshold by one step; false when neither can rise.
  bool CalibrateStep();

  // Grid and corners of a picture of at least 3 x 3 pixels, into the grid's own block.
  static void BuildGrid(const TPicture& picture, TWidePixelGrid& grid, TReferentialWidePixels& corners);

 private:
  struct BandBuilder;
  struct SampleLayout;
  // WriteFrame under the lock, which the caller holds; gives the callback to
  // call once the lock is left (empty when there is none). built: the picture's
  // grid, already built while it was decoded (its corners in bandCorners_);
  // otherwise the grid is built from the picture.
  TDetectorNotify Analyse(int width, int height, const TPicture* picture, TWidePixelGrid* built);
  // The changed percentage of the work grid against the reference.
  int32_t Compare();
  void Notify(const TDetectorNotify& callback);

  uint8_t mode_;
  mutable TCriticalSection lock_;
  const Clock& clock_;
  // The decoding side of WriteJpegFrame, under its own lock so that the decode
  // does not hold the detector's.
  std::mutex decodeLock_;
  TPicture workPicture_;  // the decoded picture, or only its sampled pixels
  TJpegDecoder decoder_;
  std::unique_ptr<SampleLayout> sampleLayout_;
  TWidePixelGrid bandGrid_;
  TReferentialWidePixels bandCorners_{};
  TWidePixelGrid reference_;
  TWidePixelGrid work_;  // the grid of the picture being analysed; swapped with the reference
  TReferentialWidePixels referenceCorners_{};
  TReferentialWidePixels workCorners_{};
  int32_t threshold_ = 8;
  int32_t tolerance_ = 20;
  int32_t minBrightness_ = 255;
  bool motion_ = false;
  int32_t changedPercent_ = 0;
  int32_t largestDifference_ = 0;
  int32_t brightness_ = 0;
  bool calibrating_ = false;
  int32_t strongChanges_ = 0;
  bool suspended_ = false;
  int64_t suspensionStart_ = 0;
  uint32_t suspensionLength_ = 0;
  bool disabled_ = false;
  bool areaEnabled_ = false;
  TRect area_;
  int32_t referenceWidth_ = 0;
  int32_t referenceHeight_ = 0;
  bool keepLargeChanges_ = false;
  TCommonCamera* owner_;
  TDetectorNotify onNotify_;
};

}  // namespace vistrel
