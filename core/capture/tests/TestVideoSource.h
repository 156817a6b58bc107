#pragma once
// A video source kind for tests: test cameras, the drive the test chooses, polls
// counted, Open that can be made to fail, and a record of its own in the file:
// the common part, the camera count, each camera's settings stream, one zero integer.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/capture/tests/TestCamera.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"

namespace vistrel::testing {

class TTestVideoSource : public TVideoSource {
 public:
  TTestVideoSource(TVideoSourceManager* manager, const Clock& clock, int cameraCount = 1,
                   int32_t drive = vdmWindowTimer, uint8_t kind = 2)
      : TVideoSource(manager, clock), clock_(clock), drive_(drive), kind_(kind) {
    for (int i = 0; i < cameraCount; ++i) AddTestCamera();
  }
  ~TTestVideoSource() override {
    for (auto& camera : cameras) DetachCamera(camera.get());
  }

  static std::shared_ptr<TTestVideoSource> Make(TVideoSourceManager* manager, const Clock& clock, int cameraCount = 1,
                                                int32_t drive = vdmWindowTimer) {
    return std::make_shared<TTestVideoSource>(manager, clock, cameraCount, drive);
  }

  // The reader a test registers for the kind byte.
  static TVideoSourceReader Reader(const Clock& clock, uint8_t kind = 2) {
    return [&clock, kind](TVideoSourceManager& manager, TStream& stream) -> TVideoSourcePtr {
      auto source = std::make_shared<TTestVideoSource>(&manager, clock, 0, vdmWindowTimer, kind);
      source->LoadFromStream(stream);
      return source;
    };
  }

  TTestCamera* AddTestCamera() {
    cameras.push_back(std::make_unique<TTestCamera>(clock_));
    AttachCamera(cameras.back().get());
    return cameras.back().get();
  }
  TTestCamera* Camera(int index) { return cameras.at(static_cast<size_t>(index)).get(); }

  uint8_t GetSourceKind() override { return kind_; }
  int32_t GetDriveMode() override { return drive_; }
  TCommonCamera* GetCamera(int index) override {
    if (index < 0 || index >= static_cast<int>(cameras.size())) return nullptr;
    return cameras[static_cast<size_t>(index)].get();
  }
  int GetCameraCount() override { return static_cast<int>(cameras.size()); }
  bool Open() override {
    ++opens;
    if (!openSucceeds) return false;
    return TVideoSource::Open();
  }
  void DoTimer() override {
    if (doTimerHook) doTimerHook();
    {
      std::lock_guard<std::mutex> guard(pollMutex);
      ++polls;
    }
    pollCv.notify_all();
  }
  void PeriodicCheck() override { RestartWhenDue(GetCamera(0)); }

  void LoadFromStream(TStream& stream) override {
    TVideoSource::LoadFromStream(stream);
    const int32_t count = ReadInt32(stream);
    // A camera record is far longer than 4 bytes: a count the bytes cannot hold is refused.
    if (count < 0 || count > stream.Remaining() / 4) throw Exception("Stream I/O error");
    for (int32_t i = 0; i < count; ++i) AddTestCamera()->LoadFromStream(stream);
    SkipZeros(stream, 1);
  }
  void SaveToStream(TStream& stream) override {
    TVideoSource::SaveToStream(stream);
    WriteInt32(stream, GetCameraCount());
    for (auto& camera : cameras) camera->SaveToStream(stream);
    WriteZeros(stream, 1);
  }

  // Waits until at least n polls were made (true) or 10 s passed.
  bool WaitForPolls(int n) {
    std::unique_lock<std::mutex> guard(pollMutex);
    return pollCv.wait_for(guard, std::chrono::seconds(10), [&] { return polls >= n; });
  }
  int Polls() {
    std::lock_guard<std::mutex> guard(pollMutex);
    return polls;
  }

  std::vector<std::unique_ptr<TTestCamera>> cameras;
  std::atomic<int> opens{0};
  std::atomic<bool> openSucceeds{true};
  std::function<void()> doTimerHook;

 private:
  const Clock& clock_;
  int32_t drive_;
  uint8_t kind_;
  std::mutex pollMutex;
  std::condition_variable pollCv;
  int polls = 0;
};

}  // namespace vistrel::testing
