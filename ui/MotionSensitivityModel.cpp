/*
 * Holds a private detector that the dialog tunes and tries out on live pictures before anything
 * goes to the camera. Settings come in from a camera record or a recorded mask and leave through
 * SettingsRecord(). The automatic set-up is a small state machine driven by Picture(): motion
 * advances the calibration, a long enough quiet spell ends the run, and after the third run the
 * stored values become the result. Time moves it on only when pictures arrive.
 */
#include "ui/MotionSensitivityModel.h"

#include <algorithm>

#include "core/base/Rounding.h"

namespace vistrel {

// The clock is held by reference and also given to the detector, so it must outlive the model.
TMotionSetupModel::TMotionSetupModel(const Clock& clock)
    : clock_(clock), detector_(std::make_unique<TMotionDetector>(TMotionDetector::kGridMode, nullptr, clock)) {}

void TMotionSetupModel::LoadCamera(const TCameraStatusRec& camera) {
  camera_ = camera;
  mask_ = false;
  // An invalid record is still remembered, but the detector's settings stay as they were.
  if (camera.Valid) {
    if (camera.HasDetector) {
      detector_->SetThreshold(camera.Threshold);
      detector_->SetTolerance(camera.Tolerance);
      detector_->SetMinBrightness(camera.MinBrightness);
      detector_->SetAreaEnabled(camera.AreaEnabled);
      detector_->SetArea(camera.Area, camera.AreaReferenceWidth, camera.AreaReferenceHeight);
    } else {
      // Start values for a camera without a detector: sensitivity 98, colour depth 80 and
      // illumination 100 on the sliders.
      detector_->SetThresholdPercent(2);
      detector_->SetTolerancePercent(20);
      detector_->SetMinBrightnessPercent(100);
      detector_->SetAreaEnabled(false);
    }
  }
  // The dialog wants to see every change, also one of the whole picture.
  detector_->DisableGlobalChangeFilter();
}

void TMotionSetupModel::LoadMask(const TMotionDetector& mask) {
  // Clears the previous camera, so DetectorOn() rests on mask_ alone.
  camera_ = TCameraStatusRec();
  mask_ = true;
  detector_->SetThreshold(mask.GetThreshold());
  detector_->SetTolerance(mask.GetTolerance());
  detector_->SetMinBrightness(mask.GetMinBrightness());
  detector_->SetAreaEnabled(mask.GetAreaEnabled());
  TRect area;
  int32_t width = 0;
  int32_t height = 0;
  mask.GetArea(area, width, height);
  detector_->SetArea(area, width, height);
  detector_->DisableGlobalChangeFilter();
}

void TMotionSetupModel::DecreaseSensitivity() {
  detector_->SetThreshold(detector_->GetThreshold() + 1);
  detector_->SetTolerance(detector_->GetTolerance() + 2);
}

void TMotionSetupModel::IncreaseSensitivity() {
  detector_->SetThreshold(detector_->GetThreshold() - 1);
  detector_->SetTolerance(detector_->GetTolerance() - 2);
}

void TMotionSetupModel::SetArea(bool enabled, const TRect& area, int32_t referenceWidth, int32_t referenceHeight) {
  detector_->SetAreaEnabled(enabled);
  // When switched off, the given rectangle is ignored and the detector's last one stays.
  if (enabled) detector_->SetArea(area, referenceWidth, referenceHeight);
}

bool TMotionSetupModel::Picture(const TPicture& picture) {
  detector_->WriteFrame(picture);
  const bool motion = detector_->IsMotion();
  if (motion) {
    ++motionCount_;
    if (running_) {
      if (detector_->CalibrateStep()) {
        // A step restarts both conditions, the picture count and the time.
        countdown_ = kQuietPictures;
        lastChangeMs_ = clock_.NowMs();
      } else {
        countdown_ = 0;  // both values at their top: nothing more to learn
      }
    }
  } else if (running_) {
    --countdown_;
    // Both must hold. At 10 pictures a second the 30 are through after 3 s, yet the run goes on,
    // with the countdown below zero, until a quiet picture comes more than 60 s after the last
    // step.
    if (countdown_ <= 0 && clock_.NowMs() - lastChangeMs_ > kQuietMs) EndRun(true);
  }
  return motion;
}

void TMotionSetupModel::StartAutoSetup() {
  finishedRuns_ = 0;
  StartRun();
}

// Each run starts from zero threshold and tolerance, the most sensitive end, so it does not build
// on the run before.
void TMotionSetupModel::StartRun() {
  detector_->SetThresholdPercent(0);
  detector_->SetTolerancePercent(0);
  detector_->SetMinBrightnessPercent(100);
  running_ = true;
  detector_->BeginCalibration();
  countdown_ = kQuietPictures;
  lastChangeMs_ = clock_.NowMs();
}

void TMotionSetupModel::StopAutoSetup() {
  if (running_) EndRun(false);
}

void TMotionSetupModel::EndRun(bool store) {
  running_ = false;
  detector_->EndCalibration();
  if (!store) return;
  // The index stays below kRuns: StartAutoSetup() resets it and no run is started after the third.
  thresholds_[finishedRuns_] = detector_->GetThreshold();
  tolerances_[finishedRuns_] = detector_->GetTolerance();
  ++finishedRuns_;
  if (finishedRuns_ < kRuns) {
    StartRun();
    return;
  }
  detector_->SetThreshold(SetupResult(thresholds_));
  detector_->SetTolerance(SetupResult(tolerances_));
}

// The largest of the three runs with a tenth more, so that the quiet scene stays
// quiet with some margin.
int32_t TMotionSetupModel::SetupResult(const std::array<int32_t, kRuns>& runs) {
  const int32_t m = *std::max_element(runs.begin(), runs.end());
  // Runs of 12, 25 and 18 give 25 + 2 = 27, as 2.5 rounds to the even 2; 95 would give 105 and is
  // cut to 100.
  return static_cast<int32_t>(std::min<int64_t>(100, m + RoundHalfEven(static_cast<long double>(m) / 10)));
}

TCameraSettingsRec TMotionSetupModel::SettingsRecord() const {
  TCameraSettingsRec record;
  record.ApplyDetector = true;
  // These are the raw values, as LoadCamera() takes them, not the slider percentages.
  record.Threshold = detector_->GetThreshold();
  record.Tolerance = detector_->GetTolerance();
  record.MinBrightness = detector_->GetMinBrightness();
  record.AreaEnabled = detector_->GetAreaEnabled();
  detector_->GetArea(record.Area, record.AreaReferenceWidth, record.AreaReferenceHeight);
  return record;
}

}  // namespace vistrel
