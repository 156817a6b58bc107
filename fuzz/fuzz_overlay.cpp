// Reads a camera's text overlay from the input bytes, as the camera settings of
// the video-source file and of peers carry it, and writes it back.
#include <cstdint>

#include "core/media/CommonImgFilter.h"
#include "core/platform/Errors.h"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReadOnlyMemoryStream input(data, static_cast<int64_t>(size));
  try {
    auto overlay = TCameraTextIntoImage::Create(input, nullptr);
    for (int i = 0; i < overlay->ItemCount(); ++i) overlay->GetItem(i)->GetText();
    TMemoryStream output;
    overlay->SaveToStream(output);
    TCameraTextIntoImage copy(nullptr);
    copy.Assign(*overlay);
  } catch (const Exception&) {
  }
  return 0;
}
