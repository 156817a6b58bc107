#pragma once
// The logic of the motion sensitivity dialog, without a screen: the dialog's own
// grid detector fed with the camera's pictures, the three sliders as percentages of
// the detector's values, the two sensitivity steps, the detection area, the
// automatic set-up (three runs of the detector's calibration on a scene without
// motion) and the settings record that confirmation hands the camera.
#include <array>
#include <cstdint>
#include <memory>

#include "core/media/CameraRecords.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"
#include "core/platform/Clock.h"

namespace vistrel {

class TMotionSetupModel {
 public:
  static constexpr int kRuns = 3;
  // Pictures without motion that end a run, and the time since the last step.
  static constexpr int kQuietPictures = 30;
  static constexpr int64_t kQuietMs = 60000;

  explicit TMotionSetupModel(const Clock& clock = RealClock());

  // The camera's detector settings into the dialog's detector (the status record
  // as the video-source manager gives it; an invalid record leaves the defaults).
  void LoadCamera(const TCameraStatusRec& camera);
  // The mask a camera recorded with (the record viewer): its detector's raw
  // settings and area, as a camera with its detector switched on.
  void LoadMask(const TMotionDetector& mask);
  const TCameraStatusRec& Camera() const { return camera_; }
  // A recorded mask, not a camera, is loaded.
  bool ShowsMask() const { return mask_; }
  // Was the camera's detector switched on (a loaded mask always was)?
  bool DetectorOn() const { return camera_.DetectorEnabled || mask_; }
  TMotionDetector& Detector() { return *detector_; }

  // Slider positions: sensitivity = 100 - threshold %, colour depth = 100 -
  // tolerance %, illumination = minimum brightness %.
  int Sensitivity() const { return 100 - detector_->GetThresholdPercent(); }
  int ColourDepth() const { return 100 - detector_->GetTolerancePercent(); }
  int Illumination() const { return detector_->GetMinBrightnessPercent(); }
  void SetSensitivity(int position) { detector_->SetThresholdPercent(100 - position); }
  void SetColourDepth(int position) { detector_->SetTolerancePercent(100 - position); }
  void SetIllumination(int position) { detector_->SetMinBrightnessPercent(position); }
  // "Snížit citlivost": raw threshold + 1 and tolerance + 2; "Zvýšit citlivost" the
  // reverse. Values outside the detector's ranges are ignored by its setters.
  void DecreaseSensitivity();
  void IncreaseSensitivity();

  // The detection area in pixels of a picture of the reference size.
  void SetArea(bool enabled, const TRect& area, int32_t referenceWidth, int32_t referenceHeight);

  // One picture of the camera: analysed, counted when it shows motion, and during
  // the automatic set-up a step of the calibration. True when it showed motion.
  bool Picture(const TPicture& picture);
  int MotionCount() const { return motionCount_; }
  void ResetMotionCount() { motionCount_ = 0; }

  void StartAutoSetup();
  // Stops a running set-up without storing its run (the dialog hides).
  void StopAutoSetup();
  bool AutoSetupRunning() const { return running_; }
  // The run in progress (1 to 3) while running.
  int Run() const { return finishedRuns_ + 1; }
  int FinishedRuns() const { return finishedRuns_; }
  int Countdown() const { return countdown_; }

  // The value the set-up ends with for one of the two settings: the largest of the
  // runs plus a tenth of it (rounded, halves to even), at most 100.
  static int32_t SetupResult(const std::array<int32_t, kRuns>& runs);

  // What "Potvrdit" hands the camera.
  TCameraSettingsRec SettingsRecord() const;

 private:
  void StartRun();
  void EndRun(bool store);

  const Clock& clock_;
  std::unique_ptr<TMotionDetector> detector_;
  TCameraStatusRec camera_;
  bool mask_ = false;
  int motionCount_ = 0;
  bool running_ = false;
  int countdown_ = 0;
  int64_t lastChangeMs_ = 0;
  int finishedRuns_ = 0;
  std::array<int32_t, kRuns> thresholds_{};
  std::array<int32_t, kRuns> tolerances_{};
};

}  // namespace vistrel
