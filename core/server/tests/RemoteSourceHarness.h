#pragma once
// What the tests of the remote video sources share: a far installation's fake core
// whose camera list the test sets (with thumbnails and a log of the video commands it
// served), and a video-source manager that counts the camera events of its sources.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RwcConsole.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/CameraRecords.h"

namespace vistrel::testing {

struct TFarCamera {
  int32_t Uix = 0;
  std::string Name;
  bool Active = true;
  bool Recording = false;
  std::string FullId;  // empty: "far/<name>/<uix>"
};

// The far core: the fake core of the service tests with a camera list of the test's.
class TFarCore : public TFakeRwcCore {
 public:
  // Cameras 7 "Gate" and 8 "Yard", both active.
  TFarCore();
  void SetCameras(std::vector<TFarCamera> cameras);
  // The status record the far core gives a camera.
  static TCameraStatusRec RecordOf(const TFarCamera& camera);

  void GetCameraList(TVdsPacketCameraList& list) override;
  void CameraAction(int32_t uix, int32_t action) override;
  bool CameraFrameByUniix(int32_t uix, TStream& out, TCameraFrameInfo& info) override;
  void GetThumbnails(TThumbList& list) override;
  // "list" for every 288 served, "frame <uix>" for every 290, "action <uix> <code>"
  // for every 292.
  std::vector<std::string> Served();
  int CountServed(const std::string& entry);

 private:
  std::mutex mutex_;
  std::vector<TFarCamera> cameras_;
  std::vector<std::string> served_;
};

// A manager with a registry of its own (kinds 1 to 7) that hands out transient uixes
// and keeps the camera events and log lines of its sources.
class TRemoteSourceHarness {
 public:
  TRemoteSourceHarness();
  // Frees and removes every source.
  ~TRemoteSourceHarness();

  TVideoSourceManager& Manager() { return manager_; }
  TVideoSourceKinds& Kinds() { return kinds_; }
  // Camera events (vseAdded, vseRemoved, vseChanged) of a uix so far.
  int Events(int32_t uix, int32_t event);
  bool Logged(const std::string& part);
  std::string Log();
  // Pumps the main thread's messages until the predicate holds; false after timeoutMs.
  static bool Pump(const std::function<bool()>& until, int timeoutMs = 15000);

 private:
  TVideoSourceKinds kinds_;
  TVideoSourceManager manager_;
  std::mutex mutex_;
  int32_t nextUix_ = 0x60000000;
  std::map<std::pair<int32_t, int32_t>, int> events_;
  std::vector<std::string> lines_;
};

}  // namespace vistrel::testing
