// Converts the input as a raw sample of a capture device: the first byte picks the
// pixel format, the next six give width, height and bytes per line (16-bit little
// endian each), the rest is the sample. Drivers deliver what they like; the
// conversion must check every size before it reads.
#include <cstdint>

#include "core/capture/CaptureConvert.h"
#include "core/platform/Errors.h"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  static constexpr uint32_t kFormats[] = {kFourCC_YUYV, kFourCC_RGB3, kFourCC_BGR3, kFourCC_MJPG, kFourCC_UYVY};
  auto u16 = [&](size_t at) { return static_cast<int32_t>(data[at] | data[at + 1] << 8); };
  const TCaptureSampleFormat format{kFormats[data[0] % 5], u16(1), u16(3), u16(5)};
  TPicture picture;
  static TJpegDecoder decoder;
  try {
    ConvertSample(format, data + 7, size - 7, picture, decoder);
  } catch (const Exception&) {
  }
  return 0;
}
