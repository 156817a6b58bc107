// Decodes the input bytes as a BMP file image (frames of network camera servers,
// overlay pictures) and as a JPEG (every camera frame).
#include <cstdint>

#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/Errors.h"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TPicture picture;
  try {
    picture.LoadBmpFromBytes(data, size);
  } catch (const Exception&) {
  }
  try {
    static TJpegDecoder decoder;
    decoder.Decode(data, size, picture, size % 2 == 0 ? TJpegDecodeSpeed::Quality : TJpegDecodeSpeed::Fastest);
  } catch (const Exception&) {
  }
  return 0;
}
