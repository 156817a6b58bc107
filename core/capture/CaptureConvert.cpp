/*
 * Converts one raw sample into rows of blue, green, red bytes. ConvertSample refuses unknown
 * formats first, hands Motion-JPEG to the decoder, and checks size and length for the rest before
 * it touches the picture. A format added to CanConvertPixelFormat also needs a case in
 * MinBytesPerLine and in the row loop.
 */
#include "core/capture/CaptureConvert.h"

#include <algorithm>
#include <cstring>

namespace vistrel {

namespace {

inline uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

int64_t MinBytesPerLine(uint32_t fourcc, int width) {
  switch (fourcc) {
    case kFourCC_YUYV:
      // Two pixels share four bytes, so an odd width rounds up: width 5 takes 3 groups, 12 bytes.
      return (int64_t{width} + 1) / 2 * 4;
    case kFourCC_RGB3:
    case kFourCC_BGR3:
      return int64_t{width} * 3;
    default:
      return 0;
  }
}

}  // namespace

void YuvToBgr(int y, int u, int v, uint8_t* bgr) {
  // Fixed point scaled by 256, with 128 added for rounding. With neutral chroma, y 16 gives 128 >>
  // 8 = 0 and y 235 gives 65390 >> 8 = 255; values outside are clipped.
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128;
  const int e = v - 128;
  bgr[0] = Clip((c + 516 * d) >> 8);
  bgr[1] = Clip((c - 100 * d - 208 * e) >> 8);
  bgr[2] = Clip((c + 409 * e) >> 8);
}

bool CanConvertPixelFormat(uint32_t fourcc) {
  return fourcc == kFourCC_YUYV || fourcc == kFourCC_RGB3 || fourcc == kFourCC_BGR3 || fourcc == kFourCC_MJPG;
}

void ConvertSample(const TCaptureSampleFormat& format, const uint8_t* data, size_t size, TPicture& picture,
                   TJpegDecoder& decoder) {
  if (!CanConvertPixelFormat(format.PixelFormat))
    throw ECaptureConvertError("Pixel format " + FourCCText(format.PixelFormat) + " is not supported");
  auto tooShort = [&] {
    return ECaptureConvertError("Sample of " + std::to_string(size) + " bytes is too short for " +
                                FourCCText(format.PixelFormat) + " " + std::to_string(format.Width) + "x" +
                                std::to_string(format.Height));
  };
  if (format.PixelFormat == kFourCC_MJPG) {
    if (size == 0 || data == nullptr) throw tooShort();
    decoder.Decode(data, size, picture);
    return;
  }
  const int width = format.Width;
  const int height = format.Height;
  if (width <= 0 || height <= 0) throw EPictureError("Invalid picture size");
  const int64_t minLine = MinBytesPerLine(format.PixelFormat, width);
  // A stride of 0 or below the packed row becomes the packed row. The 64-bit type keeps the
  // products with the height from overflowing int.
  const int64_t line = std::max<int64_t>(format.BytesPerLine, minLine);
  // The last row needs only its own pixels, not the padding after them.
  const int64_t needed = line * (height - 1) + minLine;
  if (data == nullptr || static_cast<int64_t>(size) < needed) throw tooShort();
  picture.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = data + line * y;
    uint8_t* dst = picture.ScanLine(y);
    switch (format.PixelFormat) {
      case kFourCC_YUYV:
        for (int x = 0; x + 1 < width; x += 2, src += 4, dst += 6) {
          YuvToBgr(src[0], src[1], src[3], dst);
          YuvToBgr(src[2], src[1], src[3], dst + 3);
        }
        // The loop leaves src and dst at the last group and pixel; only its first luma is used, as
        // a second pixel would overrun the row's width.
        if (width & 1) YuvToBgr(src[0], src[1], src[3], dst);
        break;
      case kFourCC_BGR3:
        std::memcpy(dst, src, static_cast<size_t>(width) * 3);
        break;
      case kFourCC_RGB3:
        for (int x = 0; x < width; ++x, src += 3, dst += 3) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
        }
        break;
    }
  }
}

}  // namespace vistrel
