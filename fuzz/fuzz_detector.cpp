// Loads a motion detector's stored settings (the camera settings and the record
// files' camera list carry them without range checks) and runs the detector with
// them: percentages, calibration, a detection area and two pictures compared.
// Input: the detector's mode byte, then the settings after the type byte.
#include <cstdint>

#include "core/media/MotionDetector.h"
#include "core/platform/Errors.h"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TMotionDetector d(data[0], nullptr);
  TReadOnlyMemoryStream input(data + 1, static_cast<int64_t>(size - 1));
  try {
    d.LoadFromStream(input);
  } catch (const Exception&) {
    return 0;
  }
  TMemoryStream saved;
  d.SaveToStream(saved);
  (void)d.GetThresholdPercent();
  (void)d.GetTolerancePercent();
  (void)d.GetMinBrightnessPercent();
  d.DisableGlobalChangeFilter();
  // Two pictures with a changed patch, so that the comparison and the area run.
  TPicture a(40, 30), b(40, 30);
  a.Fill(90, 90, 90);
  b.Fill(90, 90, 90);
  for (int y = 6; y < 15; ++y)
    for (int x = 9; x < 24; ++x) b.ScanLine(y)[3 * x] = 250;
  try {
    d.WriteFrame(a);
    d.WriteFrame(b);
  } catch (const Exception&) {
  }
  (void)d.IsMotion();
  (void)d.GetBrightnessPercent();
  d.BeginCalibration();
  for (int i = 0; i < 3; ++i) d.CalibrateStep();
  d.EndCalibration();
  return 0;
}
