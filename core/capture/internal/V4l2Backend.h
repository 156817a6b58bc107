#pragma once
// The kernel's video capture devices as a capture backend: every capture node is a
// device, its pixel formats and frame sizes are its capabilities, and samples come
// from memory-mapped streaming on a thread of the device.
#include <functional>
#include <memory>
#include <vector>

#include "core/capture/CaptureBackend.h"
#include "core/platform/V4l2.h"

namespace vistrel {

// The bits per pixel shown for a pixel format (24 for compressed ones, as capture
// drivers describe their Motion-JPEG output; 0 when unknown).
int V4l2BitCount(uint32_t fourcc, bool compressed);

// The capabilities of a device from what it reports: one per pixel format and
// frame size, in the driver's order. A range of sizes offers the common sizes that
// lie on it, or its largest size when none does. The entry's rate is the highest.
std::vector<TCaptureFormat> BuildV4l2Capabilities(
    const std::vector<TV4l2PixelFormat>& formats, const std::function<TV4l2FrameSizes(uint32_t)>& sizes,
    const std::function<TV4l2FrameIntervals(uint32_t, uint32_t, uint32_t)>& intervals);

// The format to stream when the device's current one cannot be converted: a
// convertible capability of the same size (YUYV first, then 24-bit RGB, then
// Motion-JPEG), else the largest convertible one of at most 800 × 800, else the
// first convertible one. False when the device has none.
bool ChooseConvertibleFormat(const std::vector<TCaptureFormat>& capabilities, const TCaptureFormat& current,
                             TCaptureFormat& chosen);

// The physical connector code (PhysicalConnectorName) of a video input. The kernel
// tells only a tuner from other inputs; the driver's name of the input says which
// connector it is ("Composite1", "S-Video", "Component"). An input whose name names
// none counts as a composite one, as capture cards' camera inputs are.
int32_t V4l2ConnectorType(const std::string& inputName, bool tuner);

class TV4l2Backend : public TCaptureBackend {
 public:
  explicit TV4l2Backend(std::string folder = "/dev") : folder_(std::move(folder)) {}
  std::vector<TCaptureDeviceEntry> EnumerateDevices() override;
  std::unique_ptr<TCaptureDevice> OpenDevice(const TCaptureDeviceEntry& entry) override;

 private:
  std::string folder_;
};

}  // namespace vistrel
