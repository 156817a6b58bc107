// Reads thumbnail data from the input bytes, as remote consoles and remote
// cameras receive it, and writes the picture it gave back as thumbnail data.
#include <cstdint>

#include "core/base/GlobalMemoryStream.h"
#include "core/media/ThumbnailData.h"
#include "core/platform/Errors.h"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReadOnlyMemoryStream input(data, static_cast<int64_t>(size));
  TPicture picture;
  try {
    ReadThumbnailData(input, picture);
  } catch (const Exception&) {
    return 0;
  }
  TGlobalMemoryStream output;
  WriteThumbnailData(picture, picture.Width() / 2, picture.Height() / 2, 1, output);
  WriteThumbnailData(picture, picture.Width() / 3, picture.Height() / 2, 0, output);
  return 0;
}
