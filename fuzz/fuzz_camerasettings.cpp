// A camera's settings stream read from untrusted bytes (the video-source file, a
// peer's camera settings). What was read is written and read again: the second
// writing must give the same bytes as the first.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/DateUtils.h"
#include "core/capture/CommonCamera.h"
#include "core/platform/Errors.h"

using namespace vistrel;

namespace {

class TFuzzCamera : public TCommonCamera {
 public:
  const std::type_info& GetCameraClass() const override { return typeid(TFuzzCamera); }
  TDateTime GetFrameTime() override { return 0; }
  void ResetFrame() override {}
  bool HasJpegFrame() override { return false; }
};

std::string Saved(TCommonCamera& camera) {
  TMemoryStream s;
  camera.SaveToStream(s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReadOnlyMemoryStream input(data, static_cast<int64_t>(size));
  std::string first;
  try {
    TFuzzCamera camera;
    camera.LoadFromStream(input);
    camera.GetStatus();
    camera.GetFullId();
    first = Saved(camera);
  } catch (const Exception&) {
    return 0;
  }
  TFuzzCamera again;
  TReadOnlyMemoryStream copy(first.data(), static_cast<int64_t>(first.size()));
  again.LoadFromStream(copy);
  if (Saved(again) != first) std::abort();
  return 0;
}
