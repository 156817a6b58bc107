// Loads the stored settings of every registered image filter class (the camera
// settings carry them), writes them back, copies the filter and lets it draw.
// Input: a selector byte (the registered ids 1 to 3 in turn; every fourth value
// reads the id from the next four bytes, so that unknown ids are tried too), then
// the filter's stream.
#include <cstdint>
#include <cstring>

#include "core/media/CommonImgFilter.h"
#include "core/platform/Errors.h"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int32_t id = 1 + data[0] % 4;
  size_t used = 1;
  if (id == 4) {
    if (size < 5) return 0;
    std::memcpy(&id, data + 1, 4);
    used = 5;
  }
  TReadOnlyMemoryStream input(data + used, static_cast<int64_t>(size - used));
  try {
    std::unique_ptr<TCommonImgFilter> filter = CreateImgFilter(id, input, nullptr);
    TMemoryStream saved;
    filter->SaveToStream(saved);
    std::unique_ptr<TCommonImgFilter> copy = FindImgFilterClass(id)(nullptr);
    copy->Assign(*filter);
    saved.SetPosition(0);
    copy->LoadFromStream(saved);
    if (auto* text = dynamic_cast<TTextIntoImage*>(filter.get()))
      for (int i = 0; i < text->ItemCount(); ++i) text->GetItem(i)->GetText();
    TPicture picture(32, 24);
    filter->Apply(picture);
  } catch (const Exception&) {
  }
  return 0;
}
