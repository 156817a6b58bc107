// The video-source file read from untrusted bytes. Kinds the program registered are
// read with their own readers; the other kind bytes 1 to 7 with a stand-in kind that
// holds camera settings streams, so that the common part and the camera records are
// reached too. A file that loads completely is saved, loaded and saved again: the
// two savings must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/platform/Errors.h"

using namespace vistrel;

namespace {

// Answers TCommonCamera's virtual questions with fixed values. Loading and saving are not
// overridden, so the camera records in the input go through TCommonCamera's own code.
class TFuzzCamera : public TCommonCamera {
 public:
  const std::type_info& GetCameraClass() const override { return typeid(TFuzzCamera); }
  TDateTime GetFrameTime() override { return 0; }
  void ResetFrame() override {}
  bool HasJpegFrame() override { return false; }
};

class TFuzzSource : public TVideoSource {
 public:
  TFuzzSource(TVideoSourceManager* manager, uint8_t kind) : TVideoSource(manager), kind_(kind) {}
  // The cameras must be detached here: cameras_ is destroyed before the base class destructor
  // runs, so by then they would no longer exist.
  ~TFuzzSource() override {
    for (auto& camera : cameras_) DetachCamera(camera.get());
  }
  uint8_t GetSourceKind() override { return kind_; }
  int32_t GetDriveMode() override { return vdmWindowTimer; }
  TCommonCamera* GetCamera(int index) override {
    return index >= 0 && index < GetCameraCount() ? cameras_[static_cast<size_t>(index)].get() : nullptr;
  }
  int GetCameraCount() override { return static_cast<int>(cameras_.size()); }
  void LoadFromStream(TStream& stream) override {
    TVideoSource::LoadFromStream(stream);
    const int32_t count = ReadInt32(stream);
    // Bounds the count before any camera is allocated, at four bytes for each: with 40 bytes left,
    // 10 cameras pass and 11 throw.
    if (count < 0 || count > stream.Remaining() / 4) throw Exception("Stream I/O error");
    for (int32_t i = 0; i < count; ++i) {
      // The camera is owned and attached before it loads, so that the destructor still finds and
      // detaches it when its record throws.
      cameras_.push_back(std::make_unique<TFuzzCamera>());
      AttachCamera(cameras_.back().get());
      cameras_.back()->LoadFromStream(stream);
    }
    SkipZeros(stream, 1);
  }
  // Has to write the same parts in the same order as LoadFromStream reads them, or the second load
  // of the round trip fails.
  void SaveToStream(TStream& stream) override {
    TVideoSource::SaveToStream(stream);
    WriteInt32(stream, GetCameraCount());
    for (auto& camera : cameras_) camera->SaveToStream(stream);
    WriteZeros(stream, 1);
  }

 private:
  uint8_t kind_;
  std::vector<std::unique_ptr<TFuzzCamera>> cameras_;
};

TVideoSourceKinds& FuzzKinds() {
  // Built on the first input and never deleted, so the pointer handed to each manager stays valid
  // for the whole run.
  static TVideoSourceKinds* kinds = [] {
    auto* k = new TVideoSourceKinds;
    for (uint8_t kind = 1; kind <= 7; ++kind) {
      TVideoSourceReader reader = VideoSourceKinds().Find(kind);
      // The reader is called long after this loop has ended, so it captures kind by value.
      if (!reader)
        reader = [kind](TVideoSourceManager& manager, TStream& stream) -> TVideoSourcePtr {
          auto source = std::make_shared<TFuzzSource>(&manager, kind);
          source->LoadFromStream(stream);
          return source;
        };
      k->Register(kind, reader);
    }
    return k;
  }();
  return *kinds;
}

std::string Saved(TVideoSourceManager& manager) {
  TMemoryStream s;
  manager.SaveToStream(s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

void Prepare(TVideoSourceManager& manager) {
  manager.SetOnNewCameraUix([](TVideoSource*, TCommonCamera*) { return 1; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string first;
  {
    TVideoSourceManager manager(&FuzzKinds());
    Prepare(manager);
    TReadOnlyMemoryStream input(data, static_cast<int64_t>(size));
    try {
      manager.LoadFromStream(input);
    } catch (const Exception&) {
      if (!manager.IsLoadIncomplete()) std::abort();  // a failed load is always marked
      return 0;
    }
    // A load may also return normally and still be marked incomplete; such a file is not held to
    // the round trip.
    if (manager.IsLoadIncomplete()) return 0;
    first = Saved(manager);
  }
  TVideoSourceManager again(&FuzzKinds());
  Prepare(again);
  TReadOnlyMemoryStream copy(first.data(), static_cast<int64_t>(first.size()));
  // Not inside a try block: bytes that the manager saved itself have to load, so an exception here
  // ends the run as a finding.
  again.LoadFromStream(copy);
  if (again.IsLoadIncomplete() || Saved(again) != first) std::abort();
  return 0;
}
