/*
 * Names and describes what capture devices report, and builds the list of backends to ask for
 * them. The name functions are pure lookups that answer unlisted codes with text instead of
 * raising. CaptureFormatText builds on CaptureSubTypeName, whose empty answer means the code has
 * no display name. The device setters here are the base class defaults, for devices without
 * controls or inputs to select.
 */
#include "core/capture/CaptureBackend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/capture/SyntheticCapture.h"
#include "core/capture/internal/V4l2Backend.h"

namespace vistrel {

std::string FourCCText(uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte, the order MakeFourCC packs: shift 0 gives 'Y'
    // of YUYV, shift 24 its last 'V'.
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

std::string PhysicalConnectorName(int32_t code) {
  static const char* const kNames[] = {
      "Video_Tuner",         "Video_Composite",       "Video_SVideo", "Video_RGB",   "Video_YRYBY",
      "Video_SerialDigital", "Video_ParallelDigital", "Video_SCSI",   "Video_AUX",   "Video_1394",
      "Video_USB",           "VideoDecoder",          "VideoEncoder", "Video_SCART", "Video_Black"};
  // Codes start at 1 and the table at 0: 3 reads kNames[2], "Video_SVideo". A longer table needs
  // this bound raised too.
  if (code >= 1 && code <= 15) return kNames[code - 1];
  if (code >= 4096 && code <= 4105) return "";  // audio connectors
  return "Unknown";
}

int TCaptureDevice::SetControl(uint32_t, int32_t) { return EINVAL; }

int TCaptureDevice::SetInput(int) { return EINVAL; }

std::string CaptureSubTypeName(uint32_t fourcc) {
  switch (fourcc) {
    case kFourCC_YVU9:
      return "YVU9";
    case kFourCC_Y41P:
      return "Y41P";
    case kFourCC_YUYV:
      return "YUY2";
    case kFourCC_YVYU:
      return "YVYU";
    case kFourCC_UYVY:
      return "UYVY";
    case kFourCC_RGB3:
    case kFourCC_BGR3:
      return "RGB24";
    case kFourCC_BGR4:
    case kFourCC_XR24:
      return "RGB32";
    case kFourCC_RGBP:
      return "RGB565";
    case kFourCC_RGBO:
      return "RGB555";
    case kFourCC_AR24:
      return "ARGB32";
    // Motion-JPEG ends here as well, so its format text has no parentheses.
    default:
      return "";
  }
}

std::string CaptureFormatText(const TCaptureFormat& format) {
  std::string text;
  switch (format.MajorType) {
    case TCaptureMajorType::Video:
      text = "Video";
      break;
    case TCaptureMajorType::Interleaved:
      text = "Interleaved";
      break;
    default:
      text = "Unknown";
      break;
  }
  text += " " + std::to_string(format.Width) + "x" + std::to_string(format.Height) + "x" +
          std::to_string(format.BitCount) + "b";
  const std::string name = CaptureSubTypeName(format.SubType);
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

std::vector<std::shared_ptr<TCaptureBackend>> DefaultCaptureBackends() {
  std::vector<std::shared_ptr<TCaptureBackend>> backends;
  backends.push_back(std::make_shared<TV4l2Backend>());
  const char* test = std::getenv("VISTREL_TEST_CAPTURE");
  // Only the exact value "1" adds the synthetic backend, always after the kernel's.
  if (test && std::strcmp(test, "1") == 0) backends.push_back(SyntheticCaptureBackend());
  return backends;
}

}  // namespace vistrel
