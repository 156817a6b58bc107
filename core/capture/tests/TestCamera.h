/*
 * A stand-alone camera for tests that serves whatever picture, JPEG bytes and frame time the test
 * puts in its public fields. An empty picture or JPEG makes the matching call fail, which lets a
 * test play a camera without a frame.
 */
#pragma once
// A camera whose picture and JPEG frame the test sets, counting how often they are taken.
#include <string>

#include "core/base/DateUtils.h"
#include "core/capture/CommonCamera.h"

namespace vistrel::testing {

class TTestCamera : public TCommonCamera {
 public:
  using TCommonCamera::TCommonCamera;

  const std::type_info& GetCameraClass() const override { return typeid(TTestCamera); }
  TDateTime GetFrameTime() override { return frameTime; }
  void ResetFrame() override { InvalidateThumbnail(); }
  bool HasJpegFrame() override { return !jpeg.empty(); }
  bool SupportsPreview() override { return previewSupported; }

  bool GetImage(TPicture& out) override {
    // Counted before the check, so failed calls count too; GetFrame does not count.
    ++imageCalls;
    if (picture.Empty()) return false;
    out = picture;
    return true;
  }
  bool GetFrame(TStream& stream, TCameraFrameInfo& info) override {
    // Emptied first, so a failed call leaves no earlier frame in the stream.
    stream.SetSize(0);
    stream.SetPosition(0);
    info.Clear();
    if (jpeg.empty()) return false;
    stream.WriteBuffer(jpeg.data(), static_cast<int64_t>(jpeg.size()));
    info.Format = 1;
    return true;
  }

  TPicture picture;
  std::string jpeg;
  TDateTime frameTime = 45000.5;
  bool previewSupported = false;
  int imageCalls = 0;
};

}  // namespace vistrel::testing
