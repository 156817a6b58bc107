#pragma once
// The synthetic test-pattern devices: capture devices without hardware, listed
// only when the environment has VISTREL_TEST_CAPTURE=1, so that the capture chain
// runs end to end in tests and on machines without a camera. Two devices of the
// same name ("Vistrel Test Pattern") are listed, with the monikers "test:1" and
// "test:2". Each draws colour bars of its own hue and a dark square that moves
// four pixels a frame, and can be told to misbehave: samples that cannot be
// converted, a stall of the stream, and pure white corner pixels.
#include <cstdint>
#include <memory>
#include <string>

#include "core/capture/CaptureBackend.h"
#include "core/media/Picture.h"

namespace vistrel {

constexpr char kSyntheticDeviceName[] = "Vistrel Test Pattern";
constexpr int kSyntheticDeviceCount = 2;

struct TSyntheticOptions {
  // The format a device starts in when opened; a size or pixel format that none of
  // its capabilities has is added as a capability of its own.
  int32_t Width = 320;
  int32_t Height = 240;
  uint32_t PixelFormat = kFourCC_BGR3;
  int FramesPerSecond = 25;
  // Faults: the next FailConversions samples that the grabber takes cannot be
  // converted (half a frame, or bytes that are no JPEG); the stream pauses StallMs
  // once before its next sample; every frame has pure white corner pixels.
  int FailConversions = 0;
  int StallMs = 0;
  bool WhiteCorners = false;
};

// The backend of the synthetic devices (one per process).
std::shared_ptr<TCaptureBackend> SyntheticCaptureBackend();

// The options of device 1 or 2. The format and rate apply when the device is next
// opened; the faults at once, also to a device that streams.
void SetSyntheticOptions(int device, const TSyntheticOptions& options);
TSyntheticOptions GetSyntheticOptions(int device);

// Reads options from a text such as "size=640x480,format=YUYV,fps=30,fail=10,
// stall=2000,corners=1" (the value of VISTREL_TEST_CAPTURE_OPTIONS, which applies to
// both devices when the backend is first made). Unknown keys raise
// "Invalid test capture option: <item>".
TSyntheticOptions ParseSyntheticOptions(const std::string& text);

// Draws frame `frame` of device `device` (1 or 2). The blue bytes of pixels 1 to 4
// of the top row hold the frame number (least significant byte first).
void RenderSyntheticFrame(int device, uint64_t frame, int32_t width, int32_t height, bool whiteCorners,
                          TPicture& picture);

}  // namespace vistrel
