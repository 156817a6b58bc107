#pragma once
// Turns the raw samples of capture devices into the picture type: YUYV (4:2:2,
// BT.601 studio range, the integer formula of the common YUY2 converters), 24-bit
// RGB in either byte order, and Motion-JPEG (also without its own Huffman tables,
// as webcams send it).
#include <cstddef>
#include <cstdint>

#include "core/capture/CaptureBackend.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/Errors.h"

namespace vistrel {

class ECaptureConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Whether ConvertSample takes samples of this pixel format.
bool CanConvertPixelFormat(uint32_t fourcc);

// Converts one sample into the picture (reusing its block). Raises
// ECaptureConvertError "Pixel format <FOURCC> is not supported" or "Sample of <n>
// bytes is too short for <FOURCC> <w>x<h>", EPictureError for a size the picture
// type refuses, and EJpegError for a Motion-JPEG frame the library refuses. A
// Motion-JPEG frame gives the size its own header says.
void ConvertSample(const TCaptureSampleFormat& format, const uint8_t* data, size_t size, TPicture& picture,
                   TJpegDecoder& decoder);

// One YUYV pixel pair's colour for luma y and chroma u, v: blue, green, red.
void YuvToBgr(int y, int u, int v, uint8_t* bgr);

}  // namespace vistrel
