#pragma once
// The remote video sources: the cameras of another installation shown as a source of
// this one. The source keeps the far server's camera list, thumbnails and frames up
// to date by asking its remote-console service, either directly (TRwcVideoSource,
// kind 6) or through the relay service (TRlyVideoSource, kind 7). Each far camera
// shows up here as a TRemoteCamera with a transient uix of this installation; its
// frames are shown but never recorded, and the alarms its installation reports are
// handed to the camera's alarm.
//
// Requests (video commands, envelope kind 3): 288 camera list every 2000 ms, 308
// thumbnails every 500 ms (both from the source's thread while connected), 290 for
// each picture asked of a camera, 292 camera action (then 288), 306 camera options.
// Replies arrive on the thread that created the client (the main thread): 289 camera
// list, 291 frame, 293 "ask for the list again", 307 alarm, 308 thumbnails.
//
// A far server that stops answering is dropped: when requests went out and no answer
// came for the answer limit (10000 ms), the client is disconnected, which removes the
// cameras; while the source runs, its watchdog connects again. The answer clock
// starts when the connection comes up.
//
// Kind parts after the list source's part (strings: 32-bit length and bytes; "hex"
// strings hold the scrambler's marked hex form):
//   6: host; login (hex); password (hex); port (i32); 4 x i32 0
//   7: host; relay user (hex); relay password (hex); port (i32); account code;
//      server name; console login (hex); console password (hex); 4 x i32 0
// The remote sources keep no cameras in the file.
//
// Locks: the source's remote lock guards the request times, the keep-connected flag,
// the far camera list and the thumbnails; the base lock guards the camera list and
// the connection settings; a camera's lock guards its fields; the decoder has a lock
// of its own, taken inside a camera's lock. No other lock is taken while the remote
// lock is held, and cameras are added, removed and told of changes outside it.
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/DateUtils.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/Jpeg.h"
#include "core/records/VrmPacket.h"
#include "core/server/RlyClient.h"
#include "core/server/RwcClient.h"

namespace vistrel {

class TRemoteVideoSource;

constexpr int32_t kRemoteCameraListPeriodMs = 2000;
constexpr int32_t kRemoteThumbsPeriodMs = 500;
constexpr int32_t kRemoteAnswerLimitMs = 10000;
constexpr int32_t kRemoteRequestQuality = 90;
constexpr int32_t kRemoteInterval = 300;

// ---- The camera ---------------------------------------------------------------------------

class TRemoteCamera : public TCommonCamera {
 public:
  TRemoteCamera(TRemoteVideoSource* source, const Clock& clock = RealClock());

  int32_t GetRemoteUix();
  void SetRemoteUix(int32_t uix);
  // Takes the name and the status record of the far camera; true when the name, the
  // interval or the recording, detecting or active flag changed.
  bool TakeRecord(const std::string& name, const TCameraStatusRec& record);
  TCameraStatusRec GetRemoteRecord();
  // A frame of the far camera (291).
  // Takes the packet's JPEG over (the packet is left without it).
  void TakeFrame(TVdsFramePacket& packet);
  // The far camera's active flag and interval.
  virtual bool GetRemoteActive();
  virtual int32_t GetRemoteInterval();

  std::string GetName() override;
  // The far camera's thumbnail from the source's thumbnail list, while it is active.
  bool GetThumbnail(TStream& stream, TCameraFrameInfo& info) override;
  // Both ask the far server for a new picture first (290), then give the last one that
  // arrived: false before any.
  bool GetImage(TPicture& picture) override;
  bool GetFrame(TStream& stream, TCameraFrameInfo& info) override;
  TDateTime GetFrameTime() override;
  void ResetFrame() override {}
  bool IsRecording() override;
  bool IsDetecting() override;
  bool IsDetectorActive() override;
  bool HasJpegFrame() override { return false; }
  int32_t GetOriginKind() override { return 1; }
  std::string GetFullId() override;
  std::string GetTitle() override;
  uint8_t GetStatus() override;

 private:
  TRemoteVideoSource* source_;
  int32_t remoteUix_ = 0;
  TCameraStatusRec record_;
  std::string name_;
  TMemoryStream jpeg_;
  bool hasFrame_ = false;
  TPicture bitmap_;
  bool bitmapValid_ = false;
  TCameraFrameInfo frameInfo_;
};

class TRwcCamera : public TRemoteCamera {
 public:
  using TRemoteCamera::TRemoteCamera;
  const std::type_info& GetCameraClass() const override { return typeid(TRwcCamera); }
};

class TRlyCamera : public TRemoteCamera {
 public:
  using TRemoteCamera::TRemoteCamera;
  const std::type_info& GetCameraClass() const override { return typeid(TRlyCamera); }
};

// ---- The source ---------------------------------------------------------------------------

class TRemoteVideoSource : public TVideoListSource {
 public:
  // Create on the main thread (the client's events and replies arrive there).
  TRemoteVideoSource(TVideoSourceManager* manager, const Clock& clock = RealClock());
  ~TRemoteVideoSource() override;

  // ---- Operations of the remote kinds ----
  virtual TBaseProtocolClient* GetClient() = 0;
  // Connects when not connected (the connection then asks for the camera list), else
  // sends the video command (packet null: none); the relay source only while logged in.
  virtual void SendRequest(int32_t type, std::unique_ptr<TVrmPacket> packet) = 0;
  // Camera-list and thumbnail request times := now.
  virtual void ResetRequestTimes();
  virtual void NotifyManager();
  virtual int32_t GetRequestQuality() { return kRemoteRequestQuality; }
  // Stops the source, takes the new connection, drops a connection to the old server,
  // hands the new one to the client and starts again when the source was active.
  virtual void SetConnection(const std::string& host, const std::string& user, int32_t port,
                             const std::string& password);

  // ---- Source operations ----
  void Watchdog() override;
  void DoTimer() override;
  int32_t GetDriveMode() override { return vdmThread; }
  int32_t GetInterval() override { return kRemoteInterval; }
  void CameraAction(TCommonCamera* camera, int32_t code) override;
  void EnsureRecording(TCommonCamera*) override {}
  void Start() override;
  void Stop(bool detach, int32_t mode, int32_t delayMs) override;
  // A source stopped to be restarted (a watchdog that found its thread stuck) starts
  // again once the delay of that stop has passed, as the other kinds do through their
  // camera; a remote source may have lost its cameras with the connection meanwhile.
  void PeriodicCheck() override;
  bool IsCameraActive(int32_t uix) override;
  int32_t GetCameraInterval(int32_t uix) override;
  void SetCameraOptions(int32_t uix, const TCameraSettingsRec& record) override;
  void GetCameraOptions(int32_t uix, TCameraStatusRec& record) override;
  bool StoresCameras() override { return false; }

  // A video packet of the far server (on the thread that created the client).
  void HandleVideoPacket(TVrmPacket* packet, int32_t type);
  // 290 for the camera's picture.
  void RequestFrame(TRemoteCamera& camera);
  // The thumbnail of the far camera from the last thumbnail list.
  bool GetRemoteThumbnail(int32_t remoteUix, TStream& stream, TCameraFrameInfo& info);
  // Decodes a camera's JPEG (one decoder per source).
  void DecodeJpeg(TMemoryStream& jpeg, TPicture& picture);
  bool GetKeepConnected();
  // How long requests may go unanswered before the connection is dropped (10000 ms).
  void SetAnswerLimit(int32_t ms);
  TRemoteCamera* FindRemoteCamera(int32_t remoteUix);

 protected:
  // Where the source connects to: the far server (direct) or the relay; the user is
  // the console login (direct) or the relay user.
  struct TConnection {
    std::string Host;
    std::string User;
    std::string Password;
    int32_t Port = 0;
  };
  TConnection GetConnection();
  // The kind hands the connection to its client.
  virtual void ApplyConnection() = 0;
  // The first fields of both kinds' file parts: host, user and password in the
  // scrambled hex form, port. Reading only takes them.
  void ReadConnection(TStream& stream);
  void WriteConnection(TStream& stream);
  // The client's events, for the kinds to hook in.
  void ClientConnected();
  void ClientDisconnected();
  // The request path's bookkeeping around a send.
  void RequestSending();
  void RequestSent();
  // Disconnects the client on the main thread when requests wait too long.
  void CheckAnswers();

 private:
  struct TWindowLink;
  void SynchroniseCameras();
  void HandleAlarm(TVrmPacket* packet);
  void RemoveAllCameras();
  void DropWhenOverdue();

  const Clock& clock_;
  TCriticalSection remoteLock_;
  int64_t lastListRequest_ = 0;
  int64_t lastThumbsRequest_ = 0;
  int64_t lastRequest_ = 0;
  int64_t lastAnswer_ = 0;
  int64_t waitingSince_ = 0;  // first request after the last answer; 0: none waits
  bool dropPosted_ = false;
  int32_t answerLimitMs_ = kRemoteAnswerLimitMs;
  bool keepConnected_ = false;
  TConnection connection_;  // under the source's lock
  int64_t restartAt_ = 0;   // clock time of a restart that is due; 0: none
  // The far camera list as last received, without our own cameras shown back.
  std::shared_ptr<const TVdsPacketCameraList> list_;
  TThumbList thumbs_;
  TCriticalSection decoderLock_;
  TJpegDecoder decoder_;
  std::shared_ptr<TWindowLink> link_;
  std::unique_ptr<MessageTarget> window_;
};

// ---- Kind 6: directly to the far server's remote-console service -----------------------

class TRwcVideoSource : public TRemoteVideoSource {
 public:
  TRwcVideoSource(TVideoSourceManager* manager, const Clock& clock = RealClock());
  ~TRwcVideoSource() override;
  static std::shared_ptr<TRwcVideoSource> CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                           const Clock& clock = RealClock());

  TBaseProtocolClient* GetClient() override { return client_.get(); }
  TRwcClient* GetRwcClient() { return client_.get(); }
  void SendRequest(int32_t type, std::unique_ptr<TVrmPacket> packet) override;
  std::string GetLogin();

  uint8_t GetSourceKind() override { return vskRemoteConsole; }
  bool IsConnected() override;
  std::string GetName() override;
  std::unique_ptr<TCommonCamera> CreateListCamera() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

 protected:
  void ApplyConnection() override;

 private:
  std::unique_ptr<TRwcClient> client_;
};

// ---- Kind 7: through the relay service ----------------------------------------------------

class TRlyVideoSource : public TRemoteVideoSource {
 public:
  TRlyVideoSource(TVideoSourceManager* manager, const Clock& clock = RealClock());
  ~TRlyVideoSource() override;
  static std::shared_ptr<TRlyVideoSource> CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                           const Clock& clock = RealClock());

  TBaseProtocolClient* GetClient() override { return client_.get(); }
  TRlyClient* GetRlyClient() { return client_.get(); }
  void SendRequest(int32_t type, std::unique_ptr<TVrmPacket> packet) override;
  // The relay account and the far installation's relay user name (the client's filter
  // and the target of every request): builds the client anew.
  void SetRelay(const std::string& accountCode, const std::string& serverName);
  void SetConsoleLogin(const std::string& login, const std::string& password);
  std::string GetServerName();

  uint8_t GetSourceKind() override { return vskRelay; }
  bool IsConnected() override;
  std::string GetName() override;
  std::unique_ptr<TCommonCamera> CreateListCamera() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

 protected:
  void ApplyConnection() override;

 private:
  void CreateClient();
  void OnConnect();
  bool OnTransport(int32_t type, TRwcPacket& envelope);

  std::unique_ptr<TRlyClient> client_;
  std::string accountCode_;
  std::string serverName_;
  std::string consoleLogin_;
  std::string consolePassword_;
};

// ---- Registration and descriptions --------------------------------------------------------

// Adds the readers of kinds 6 and 7 to a registry.
void RegisterRemoteVideoSourceKinds(TVideoSourceKinds& kinds, const Clock& clock = RealClock());
// Registers kinds 1 to 7 in VideoSourceKinds() once per process.
void EnsureRemoteVideoSourceKinds();
// A new source (not added, not started) for a connection description: kinds 3
// (remote console) and 4 (relay) here, the others as the capture layer builds them.
// The description's passwords are the plain ones.
TVideoSourcePtr CreateRemoteSourceOfDescription(TVideoSourceManager& manager,
                                                const TVdsCheckConnectionPacket& description,
                                                const Clock& clock = RealClock());

}  // namespace vistrel
