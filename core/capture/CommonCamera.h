#pragma once
// The base of every camera: name, uix, lock, recording and detection state, zone
// bits, the owned motion detector, alarm and text overlay, the callbacks to its
// video source, and the camera settings stream. Also the camera state snapshot, the
// camera class registry and the command scheduler that every camera carries.
//
// Every field is read and written under the camera's lock. Callbacks (log, state,
// frame time, preview) are copied under the lock and called after it is left, so a
// callback may call back into the camera. The detector and the overlay are shared
// with whoever asked for them, so that a settings load that replaces them on one
// thread cannot free them under a frame being analysed on another.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/base/ClassRegistry.h"
#include "core/base/DateUtils.h"
#include "core/base/FrameBuffer.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/base/LogCallback.h"
#include "core/base/LogKind.h"
#include "core/capture/CameraAlarm.h"
#include "core/media/CameraRecords.h"
#include "core/media/CommonImgFilter.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

class TCommonCamera;

// The registered message that carries a log line to a camera's hidden window: the
// text travels as the payload (a std::string), the log kind in lParam.
uint32_t WM_ADDCAMERALOGMESSAGE();

// The installation identifier that begins every camera's full identity: the
// computer name unless set; a "/" in a value set becomes "_".
std::string GetInstallationId();
void SetInstallationId(const std::string& id);

// Callbacks of a camera to its video source.
using TCameraNotify = std::function<void(TCommonCamera* camera)>;
using TCameraFrameTimeCallback = std::function<void(TCommonCamera* camera, int32_t code, TDateTime frameTime)>;

// Connect states of a camera.
constexpr uint8_t kConnectNormal = 0;
constexpr uint8_t kConnectWaiting = 2;  // waiting to reconnect
constexpr uint8_t kConnectStopped = 3;

// Status icon codes of GetStatus.
enum TCameraStatusIcon : uint8_t {
  csiIdle = 0,
  csiDetectingNotRecording = 1,
  csiRecordingOnMotion = 2,
  csiRecordingContinuously = 3,  // without an enabled detector
  csiDetectingRecordingContinuously = 4,
};

// A snapshot of what a camera restarts with.
struct TCommonCameraState {
  bool Recording = false;
  int32_t Uix = 0;
};

// What one frame's path reads of its camera, taken under the camera's lock once per
// frame (GetFrameState) and handed down, instead of a lock for every question.
struct TCameraFrameState {
  std::shared_ptr<TMotionDetector> Detector;
  TMotionDetectorState DetectorState;  // of Detector (all false without one)
  bool Paused = false;
  bool RecordingSet = false;  // recording was started (IsRecording also asks the detector)
  bool RecordOnMotion = true;
  // Someone asked for the previous frame's picture (a view): a camera kind that
  // defers its decode sets it when its frame path takes the state.
  bool PictureWanted = false;
  int32_t Uix = 0;
  std::string Name;  // as stored; empty when GetName gives the kind's default
  TCameraFrameTimeCallback FrameTimeCallback;
  // The frame a camera kind's frame path took with this state, with its info (null
  // when the state was taken apart from a frame).
  TFrameBuffer Frame;
  TCameraFrameInfo FrameInfo;

  bool Detecting() const { return Detector != nullptr && DetectorState.Enabled; }
  // As IsRecording gives it for the detector's state held here.
  bool Recording() const {
    if (!RecordingSet) return false;
    if (RecordOnMotion && Detector) return DetectorState.Enabled && !DetectorState.Suspended;
    return true;
  }
  bool Motion() const { return Detector != nullptr && DetectorState.Motion; }
};

// ---- Command scheduler (carried by every camera; never loaded, saved or run) -------

class TCameraCommandSchedulerItem {
 public:
  virtual ~TCameraCommandSchedulerItem() = default;
  int32_t Value = 0;
};
class TCCSItemTimeAction : public TCameraCommandSchedulerItem {};
class TCCSItemIntervalAction : public TCameraCommandSchedulerItem {};

class TCameraCommandScheduler {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  void Add(std::unique_ptr<TCameraCommandSchedulerItem> item) { items_.push_back(std::move(item)); }
  TCameraCommandSchedulerItem* GetItem(int index) const;
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TCameraCommandSchedulerItem>> items_;
};

// ---- Camera class registry -----------------------------------------------------------

using TCCSItemFactory = std::function<std::unique_ptr<TCameraCommandSchedulerItem>()>;

// The classes of cameras and of scheduler items. One instance, made on first use
// with the scheduler item classes 1 (time action) and 2 (interval action); the camera
// units register their camera classes at start-up.
class TCameraClassManager {
 public:
  TCameraClassManager();
  // A class registered twice is kept once.
  void RegisterCameraClass(const std::type_info& cameraClass);
  int ClassCount() const;
  bool IsCameraClassRegistered(const std::type_info& cameraClass) const;
  // Raises "Camera scheduler class not found (<id>)".
  const TCCSItemFactory& FindItemClass(int32_t id) const;
  std::unique_ptr<TCameraCommandSchedulerItem> CreateItem(int32_t id) const;

 private:
  mutable TCriticalSection lock_;
  std::vector<const std::type_info*> cameraClasses_;
  TClassRegistry<TCCSItemFactory> itemClasses_;
};

TCameraClassManager& CameraClassManager();

// ---- The camera ------------------------------------------------------------------------

class TCommonCamera {
 public:
  // The clock times the detector's suspension, the alarm's picture rate and the
  // connect state; tests hand in a ManualClock. Create the camera on the thread that
  // runs its hidden window (normally the main thread).
  explicit TCommonCamera(const Clock& clock = RealClock());
  virtual ~TCommonCamera();
  TCommonCamera(const TCommonCamera&) = delete;
  TCommonCamera& operator=(const TCommonCamera&) = delete;

  // ---- Virtual operations ----
  virtual bool GetActive();
  // The name, or "TCommonCamera" when empty (descendants give their model text).
  virtual std::string GetName();
  virtual bool IsPaused();
  virtual void SetPaused(bool paused);
  virtual const std::type_info& GetCameraClass() const = 0;
  virtual bool GetUseHelper();
  virtual void SetUseHelper(bool useHelper);
  // The thumbnail of the current picture (160 x 120 at most, aspect kept), appended
  // to the stream; one thumbnail serves every caller until the frame is reset.
  // False when there is no picture (info zero, nothing appended).
  virtual bool GetThumbnail(TStream& stream, TCameraFrameInfo& info);
  // The current picture; base: false.
  virtual bool GetImage(TPicture& picture);
  // The current JPEG frame with its info; base: empties the stream, zeroes the info, false.
  virtual bool GetFrame(TStream& stream, TCameraFrameInfo& info);
  // The current JPEG frame as a shared buffer with its info; null when there is none.
  // Base: a buffer made from GetFrame. A camera that keeps its frame shared hands out
  // a reference, so passing a frame on copies nothing.
  virtual TFrameBuffer GetFrameBuffer(TCameraFrameInfo& info);
  // (0, 0, width, height) of the current picture; base: false.
  virtual bool GetFrameRect(TRect& rect);
  virtual TDateTime GetFrameTime() = 0;
  virtual void ResetFrame() = 0;
  // Fetches and processes the next frame; true when one was taken. Base: false.
  virtual bool ReloadImage();
  // The base part of the settings stream (see the .cpp); descendants append theirs.
  virtual void SaveToStream(TStream& stream);
  virtual void LoadFromStream(TStream& stream);
  virtual void CreateMotionDetector(uint8_t mode);
  virtual void CreateTextOverlay();
  virtual bool HasPtz();
  virtual bool SupportsRequest(int32_t code);
  virtual void PtzMove(int32_t direction);
  virtual void SendRequest(int32_t code);
  virtual bool IsRecording();
  virtual bool IsDetecting();
  virtual bool IsDetectorActive();
  virtual void StartRecord();
  virtual void StopRecord();
  virtual bool HasJpegFrame() = 0;
  virtual bool GetExtraInfo(uint8_t (&extra)[4]);
  virtual std::unique_ptr<TCommonCameraState> CreateState();
  virtual void ApplyState(const TCommonCameraState& state);
  virtual bool SupportsPreview();
  virtual bool IsInZone(uint8_t mask);
  virtual uint8_t GetZones();
  virtual void SetZones(uint8_t mask);
  virtual void Disconnect();
  virtual TCommonCamera* GetMainCamera();
  virtual bool HasFormats();
  virtual void GetFormats(std::vector<std::string>& list, int32_t& current);
  virtual void SetFormat(const std::string& format);
  virtual int32_t GetOriginKind();
  virtual std::string GetFullId();
  virtual std::string GetTitle();
  virtual uint8_t GetStatus();

  // ---- Other operations ----
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  TCriticalSection& GetLock() { return lock_; }

  void SetName(const std::string& name);
  int32_t GetUix();
  // Stores the uix only while the camera has none.
  void SetUix(int32_t uix);
  int32_t GetSequence();
  void SetSequence(int32_t sequence);
  // The camera's state for one frame, under one lock (the detector's state under its
  // own lock inside it). The state's blocks are reused from call to call.
  void GetFrameState(TCameraFrameState& state);
  // The name the state holds, or GetName's default when none is stored.
  std::string FrameName(const TCameraFrameState& state);
  // FireFrameTime with the callback the state holds, without the camera's lock.
  void FireFrameTime(const TCameraFrameState& state, int32_t code, TDateTime frameTime);
  // Name, "-", uix: the camera column of log lines.
  std::string GetLogName();
  std::shared_ptr<TMotionDetector> GetMotionDetector();
  std::shared_ptr<TCameraTextIntoImage> GetTextOverlay();
  TCameraAlarm& GetAlarm() { return *alarm_; }
  TCameraCommandScheduler& GetCommandScheduler() { return scheduler_; }
  bool GetRecordOnMotion();
  void SetRecordOnMotion(bool recordOnMotion);
  bool GetKeptFlag();
  void SetKeptFlag(bool kept);
  bool GetEntryExitDelay();
  void SetEntryExitDelay(bool delay);
  bool GetPreview();
  // Only a camera that supports a preview keeps the flag; a change calls the
  // preview callback. Without support the flag becomes false without a call.
  void SetPreview(bool preview);
  void SetPreviewCallback(TCameraNotify callback);
  void SetFrameTimeCallback(TCameraFrameTimeCallback callback);
  void SetLogCallback(TCameraLogCallback callback);
  // Also handed to the motion detector as its notify callback.
  void SetStateCallback(TCameraNotify callback);
  void LogMsg(const std::string& text, TCameraLogAdvancedInfo kind);
  void FireFrameTime(int32_t code, TDateTime frameTime);
  void NotifyStateChanged();
  bool IsStopRequested();
  void SetStopRequested(bool stop);
  // 1: state 0, time cleared; 2: state 2, time now (ms of the camera's clock); other
  // kinds are stored as the state.
  void SetConnectState(uint8_t kind);
  uint8_t GetConnectState();
  int64_t GetConnectStateTime();
  intptr_t GetConnectStateData();
  void SetConnectStateData(intptr_t data);
  // Milliseconds after which the source restarts a camera sent a reboot request.
  int32_t GetRestartDelay() { return 30000; }
  const Clock& GetClock() const { return clock_; }
  // Older whole pictures a poll passed over for the newest (never decoded); the
  // reloading thread counts them, and a line says so at most once a minute while it
  // happens ("<n> older pictures skipped for the newest").
  void CountSkippedPictures(int64_t count);
  static constexpr int64_t kSkippedPicturesLogIntervalMs = 60000;
  int64_t SkippedPictures() const { return skippedPictures_.load(); }
  // The hidden window: a WM_TIMER sets stop requested, WM_ADDCAMERALOGMESSAGE logs.
  HWND GetWindowHandle() const;

 protected:
  // Descendants call this whenever their frame is reset or replaced.
  void InvalidateThumbnail();
  // The same with the camera's lock held by the caller.
  void InvalidateThumbnailLocked() { thumbnailCached_ = false; }
  // GetFrameState's work; the caller holds the camera's lock.
  void FillFrameStateLocked(TCameraFrameState& state);
  // The name as set or stored, empty when none (GetName gives a default then).
  std::string GetStoredName();

 private:
  // What the hidden window's handler shares with the camera (the log callback and
  // the stop flag), so that a handler never reaches into a camera that is gone.
  struct TWindowLink;
  // Recording as IsRecording sees it, but ignoring a detector's suspension.
  bool RecordingWithoutSuspension();
  TCameraNotify StateCallback();

  mutable TCriticalSection lock_;
  const Clock& clock_;
  std::shared_ptr<TWindowLink> link_;
  std::unique_ptr<MessageTarget> window_;
  bool active_ = false;
  std::shared_ptr<TCameraTextIntoImage> textOverlay_;
  TCameraFrameTimeCallback frameTimeCallback_;
  TCameraNotify stateCallback_;
  bool paused_ = false;
  bool recordOnMotion_ = true;
  bool kept_ = false;
  bool useHelper_ = false;
  uint8_t zoneMask_ = 0;
  bool entryExitDelay_ = false;
  TCameraCommandScheduler scheduler_;
  bool preview_ = false;
  TCameraNotify previewCallback_;
  std::string name_;
  int32_t uix_ = 0;
  int32_t sequence_ = 0;
  std::shared_ptr<TMotionDetector> detector_;
  std::unique_ptr<TCameraAlarm> alarm_;
  bool recording_ = false;
  TPicture thumbnailPicture_;
  uint8_t connectState_ = 0;
  int64_t connectStateTime_ = 0;
  intptr_t connectStateData_ = 0;
  TGlobalMemoryStream thumbnailStream_;
  bool thumbnailCached_ = false;
  TCameraFrameInfo cachedFrameInfo_;
  std::atomic<int64_t> skippedPictures_{0};
  // Skipped since the last line, and when that line was written (the reloading
  // thread's only).
  int64_t skippedUnlogged_ = 0;
  int64_t skippedLoggedMs_ = 0;
  bool skippedLogged_ = false;
};

}  // namespace vistrel
