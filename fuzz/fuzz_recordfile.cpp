// Opens a record file from the input bytes, repairs it when it cannot be read as it
// is, and walks every camera's chain, its index and both ends.
#include <cstdint>
#include <vector>

#include "core/platform/Errors.h"
#include "core/records/CustomJpegStream.h"

using namespace vistrel;

namespace {

void Walk(TIndexedFileJpegMultiFrameStream& s) {
  for (int k = 0; k < s.CameraCount(); ++k) {
    try {
      s.SelectCamera(k);
      s.First();
      for (int n = 0; n < 100000 && !s.Eof(); ++n) s.Next();
    } catch (const Exception&) {
    }
    try {
      int64_t prev = 0, next = 0;
      TMemoryStream jpeg;
      s.ReadLastFrame(prev, next, &jpeg);
      s.ReadFirstFrame(prev, next, nullptr);
      s.LocateFrame(s.LastFrameNumber() / 2);
      s.LocateFrame(s.LastFrameNumber() + 1);
    } catch (const Exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  {
    TIndexedFileJpegMultiFrameStream s;
    s.SetMemoryImage(bytes);
    try {
      s.Open("", jsmRead);
      Walk(s);
    } catch (const Exception&) {
    }
  }
  TIndexedFileJpegMultiFrameStream r;
  r.SetMemoryImage(bytes);
  r.SetRepairPauseMs(0);
  try {
    r.Open("", jsmRepair);
    Walk(r);
  } catch (const Exception&) {
  }
  return 0;
}
