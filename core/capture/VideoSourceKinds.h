#pragma once
// The concrete video sources and their parts of the video-source file.
//
//   kind 1  TIPCameraVideoSource         one IP camera polled on the source's thread
//   kind 2  TLocalVideoSource            one local capture device (device manager)
//   kind 3  TProtocolVideoSource         one camera over the packet protocol
//   kind 4  TKesmarVideoSource           a network camera server
//   kind 5  TMultiInputLocalVideoSource  a local device with several inputs (kept only)
//   TVideoListSource                     base of the sources that hold a camera list
//
// Kind parts after the common part (strings: 32-bit length and bytes):
//   1: 4 x i32 0; model byte; the IP camera's record
//   2: capture format name; the local camera's record; 4 x i32 0
//   3, 4: the protocol camera's record; 4 x i32 0
//   5: the kind-2 part; the main camera's record; i32 input count; each input's record;
//      4 x i32 0
//   list kinds that store their cameras: i32 count; each camera's record; 4 x i32 0
//
// RegisterVideoSourceKinds adds readers for kinds 1 to 5 to a registry.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/capture/CommProtocolCamera.h"
#include "core/capture/IpCamera.h"
#include "core/capture/LocalDirectXCamera.h"
#include "core/capture/VideoDeviceManager.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"

namespace vistrel {

// A local frame larger than this in either direction is refused.
constexpr int32_t kLocalMaxFrameSide = 800;
// How long a camera waits in connect state 2 after a new capture format was chosen.
constexpr int32_t kLocalFormatRestartMs = 3000;
// Highest model byte that makes an IP camera.
constexpr uint8_t kIpMaxModel = 6;

// Adds the readers of kinds 1 to 5 (the global registry when none is given). The clock
// is handed to every source and camera read.
void RegisterVideoSourceKinds(TVideoSourceKinds& kinds, const Clock& clock = RealClock());
// Registers the kinds in VideoSourceKinds() once per process.
void EnsureVideoSourceKinds();

// A new source (not added, not started) for a connection description of kind 0 (local
// device), 1 (IP camera) or 2 (camera server); none for the remote kinds 3 and 4,
// which the remote sources build, and for any other kind. The description's
// password is the plain one.
TVideoSourcePtr CreateSourceOfDescription(TVideoSourceManager& manager, const TVdsCheckConnectionPacket& description,
                                          const Clock& clock = RealClock());

// ---- kind 1 ------------------------------------------------------------------------

class TIPCameraVideoSource : public TVideoSource {
 public:
  // No camera for a model above 6.
  TIPCameraVideoSource(TVideoSourceManager* manager, uint8_t model, const Clock& clock = RealClock());
  ~TIPCameraVideoSource() override;
  // The rest of a kind-1 record (after the kind byte).
  static std::shared_ptr<TIPCameraVideoSource> CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                                const Clock& clock = RealClock());

  virtual void CreateCamera(uint8_t model);
  uint8_t GetModel();
  TCommonIPCamera* GetIpCamera();

  bool Open() override;
  void Close() override;
  void BeforeStop() override;
  // Between polls the stream's camera takes what arrives and keeps the newest picture.
  bool WaitBetweenPolls(int32_t ms) override;
  void DoTimer() override;
  void LogMsg(const std::string& text, TCommonCamera* camera, TCameraLogAdvancedInfo kind) override;
  uint8_t GetSourceKind() override { return vskIpCamera; }
  int32_t GetDriveMode() override { return vdmThread; }
  void CameraAction(TCommonCamera* camera, int32_t code) override;
  void SendCameraRequest(int32_t code) override;
  void PeriodicCheck() override;
  std::string GetName() override;
  TCommonCamera* GetCamera(int index) override;
  int GetCameraCount() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

  // The factor after a poll: 1 when reload-now is set or every frame is wanted (the
  // camera records or its detector is on), else Round(e / interval x 1.2) when e (ms
  // since the last frame event) passes the interval: only a source whose frames a
  // view alone would use slows down.
  static double PollingFactor(bool reloadNow, bool everyFrameWanted, int64_t sinceFrameEventMs, int32_t intervalMs);
  // Does the camera use every frame itself (recording, or a detector that is on)?
  static bool WantsEveryFrame(TCommonCamera& camera);
  static bool WantsEveryFrame(const TCameraFrameState& state);

 private:
  void FreeCamera();

  const Clock& clock_;
  uint8_t model_;
  std::unique_ptr<TCommonIPCamera> camera_;
};

// ---- kind 2 ------------------------------------------------------------------------

class TLocalVideoSource : public TVideoSource {
 public:
  TLocalVideoSource(TVideoSourceManager* manager, const Clock& clock = RealClock());
  ~TLocalVideoSource() override;
  static std::shared_ptr<TLocalVideoSource> CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                             const Clock& clock = RealClock());

  virtual TLocalDirectXCamera* GetLocalCamera(int index);
  std::string GetFormatName();
  void SetFormatName(const std::string& name);
  // The backends a new device manager lists (tests hand in the synthetic one).
  void SetBackends(std::vector<std::shared_ptr<TCaptureBackend>> backends);
  TVideoDeviceManager* GetDeviceManager();

  void Start() override;
  void Stop(bool detach, int32_t mode, int32_t delayMs) override;
  bool IsActive() override;
  int32_t GetDriveMode() override { return vdmThread; }
  uint8_t GetSourceKind() override { return vskLocal; }
  int32_t GetErrorCount() override;
  void SetInterval(int32_t ms) override;
  void SetPreviewWindow(HWND parent, const TRect& rect) override;
  void RemoveCamera(TCommonCamera* camera) override;
  void SetTerminating() override;
  void CameraAction(TCommonCamera* camera, int32_t code) override;
  void PeriodicCheck() override;
  std::string GetName() override;
  TCommonCamera* GetCamera(int index) override;
  int GetCameraCount() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

  // On the capture thread: the device's new picture.
  void OnDeviceFrame(TVideoDeviceManager& manager, TVideoDevice* device);
  void OnDeviceError(const std::string& text, bool isError);

 protected:
  void LoadLocalPart(TStream& stream);
  void SaveLocalPart(TStream& stream);
  // The local camera's formats for its dialogs.
  void DeviceFormats(std::vector<std::string>& list, int32_t& current);
  void ChooseFormat(const std::string& format);
  void HandleFrame(TVideoDeviceManager& manager, TVideoDevice* device);

  const Clock& clock_;
  std::unique_ptr<TLocalDirectXCamera> camera_;

 private:
  std::shared_ptr<TVideoDeviceManager> deviceManager_;
  std::vector<std::shared_ptr<TCaptureBackend>> backends_;
  bool backendsSet_ = false;
  std::string formatName_;
  std::vector<std::string> formatCache_;
  bool formatsCached_ = false;
  TPicture frame_;
};

// ---- kind 5 ------------------------------------------------------------------------

class TMultiInputLocalVideoSource : public TLocalVideoSource {
 public:
  using TLocalVideoSource::TLocalVideoSource;
  ~TMultiInputLocalVideoSource() override;
  static std::shared_ptr<TMultiInputLocalVideoSource> CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                                       const Clock& clock = RealClock());
  uint8_t GetSourceKind() override { return vskMultiInputLocal; }
  TCommonCamera* GetCamera(int index) override;
  int GetCameraCount() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;
  TLocalDirectXCamera* GetMainCamera() { return main_.get(); }
  int InputCount() { return static_cast<int>(inputs_.size()); }

 private:
  std::unique_ptr<TLocalDirectXCamera> main_;
  std::vector<std::unique_ptr<TLocalDXMultiChannelCamera>> inputs_;
};

// ---- kinds 3 and 4 -----------------------------------------------------------------

class TProtocolVideoSource : public TVideoSource {
 public:
  TProtocolVideoSource(TVideoSourceManager* manager, const Clock& clock = RealClock());
  ~TProtocolVideoSource() override;
  static std::shared_ptr<TProtocolVideoSource> CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                                const Clock& clock = RealClock());

  TThreadCommProtocolCamera2* GetProtocolCamera() { return camera_.get(); }
  void SetConnection(const std::string& host, const std::string& password, int32_t port);

  bool Open() override;
  void Close() override;
  bool IsConnected() override;
  int32_t GetThreadSleep() override { return 300; }
  // Asks the camera for its next picture (a protocol source polls like a camera-server
  // source: the camera answers requests only).
  void DoTimer() override;
  void BeforeStop() override;
  uint8_t GetSourceKind() override { return vskProtocol; }
  int32_t GetDriveMode() override { return vdmWindowTimer; }
  void CameraAction(TCommonCamera* camera, int32_t code) override;
  void PeriodicCheck() override;
  std::string GetName() override;
  TCommonCamera* GetCamera(int index) override;
  int GetCameraCount() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

 protected:
  virtual std::string DefaultName();

 private:
  std::unique_ptr<TThreadCommProtocolCamera2> camera_;
};

class TKesmarVideoSource : public TProtocolVideoSource {
 public:
  using TProtocolVideoSource::TProtocolVideoSource;
  static std::shared_ptr<TKesmarVideoSource> CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                              const Clock& clock = RealClock());
  uint8_t GetSourceKind() override { return vskKesmar; }

 protected:
  std::string DefaultName() override;
};

// ---- list sources ------------------------------------------------------------------

class TVideoListSource : public TVideoSource {
 public:
  using TVideoSource::TVideoSource;
  ~TVideoListSource() override;

  // An empty camera of the list's class.
  virtual std::unique_ptr<TCommonCamera> CreateListCamera() = 0;
  // Whether the kind keeps its cameras in the video-source file.
  virtual bool StoresCameras() { return true; }

  // Unless listed: hooks the source's callbacks in and appends the camera; outside
  // loading the manager registers it (event 0). Returns the camera as listed.
  TCommonCamera* AddCamera(std::unique_ptr<TCommonCamera> camera, bool loading);
  void RemoveCamera(TCommonCamera* camera) override;
  // Raises text 34 for an index outside the list.
  TCommonCamera* GetCamera(int index) override;
  int GetCameraCount() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

 private:
  std::vector<std::unique_ptr<TCommonCamera>> cameras_;
};

}  // namespace vistrel
