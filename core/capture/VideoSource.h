#pragma once
// The base of every video source: one configured source of pictures (an IP camera,
// a local capture device, a network camera server, a camera over the packet
// protocol, a remote installation). It drives its cameras from a window timer or
// from its own polling thread, starts and stops them, watches that they keep
// delivering, counts errors, restarts failed cameras, carries out camera actions,
// fills and applies the camera status and settings records, and hands log lines and
// frame events to the main thread through its hidden window. The kinds own their
// cameras and override the virtual operations.
//
// Ownership: a source is always owned through std::shared_ptr. Its polling thread
// and its window handler hold a reference while they work, so a source that its
// manager lets go of while a poll is still running (detached) frees itself when
// that poll ends. Owners call Free() before they let a source go, which stops it.
//
// Every field is read and written under the source's lock; the lock is never held
// while a camera is polled or a callback runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/LogKind.h"
#include "core/capture/CommonCamera.h"
#include "core/media/CameraRecords.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"

namespace vistrel {

class TVideoSource;
class TVideoSourceManager;

// Messages of a source's hidden window (besides WM_TIMER 1 poll and 2 watchdog and
// the registered WM_ADDCAMERALOGMESSAGE that carries a TVDSLogMsg).
constexpr uint32_t WM_VDS_STOPREQUEST = WM_USER + 1;  // lParam = stop mode
constexpr uint32_t WM_VDS_FRAMEEVENT = WM_USER + 2;   // payload = TVDSBitmapEventInfo
constexpr uint32_t WM_VDS_DRIVESTATE = WM_USER + 4;   // the drive started or ended
constexpr uint32_t WM_VDS_SAVESTATE = WM_USER + 5;    // wParam, lParam to the save-state callback
constexpr uintptr_t kVdsPollTimer = 1;
constexpr uintptr_t kVdsWatchdogTimer = 2;
constexpr uint32_t kVdsWatchdogPeriodMs = 5000;

// Stop modes (and the camera connect states they give).
constexpr int32_t vsmUser = 1;     // stopped by the user
constexpr int32_t vsmRestart = 2;  // stopped, restarted after a delay
constexpr int32_t vsmForGood = 3;  // stopped until started by hand

// Drive modes of GetDriveMode.
constexpr int32_t vdmWindowTimer = 0;
constexpr int32_t vdmThread = 1;

// Kind bytes of the video-source file.
constexpr uint8_t vskIpCamera = 1;
constexpr uint8_t vskLocal = 2;
constexpr uint8_t vskProtocol = 3;
constexpr uint8_t vskKesmar = 4;
constexpr uint8_t vskMultiInputLocal = 5;
constexpr uint8_t vskRemoteConsole = 6;
constexpr uint8_t vskRelay = 7;

// Capture interval limits: a new source, a stored 0, and what a settings record
// (a dialog, a remote console) may set.
constexpr int32_t kVdsDefaultInterval = 300;
constexpr int32_t kVdsStoredZeroInterval = 500;
constexpr int32_t kVdsMinInterval = 10;
constexpr int32_t kVdsMaxInterval = 3600000;

// A frame event on its way to the main thread.
struct TVDSBitmapEventInfo {
  int32_t Uix = 0;
  TDateTime FrameTime = 0;
  int32_t Flag = 0;  // the code the camera passed with the frame
};

// A log line on its way to the main thread.
struct TVDSLogMsg {
  std::string Text;
  TCommonCamera* Camera = nullptr;  // checked against the source's cameras on arrival
};

using TVideoSourceFatalCallback = std::function<void(TVideoSource* source)>;
// Replaces the manager notification of camera state changes when set.
using TVideoSourceStateCallback = std::function<void(TVideoSource* source)>;

class TVideoSource : public std::enable_shared_from_this<TVideoSource> {
 public:
  // Create on the thread that runs the source's hidden window (the main thread).
  // The clock times the heartbeat, the poll interval and the frame events; tests
  // hand in a ManualClock (and give the cameras the same one).
  explicit TVideoSource(TVideoSourceManager* manager, const Clock& clock = RealClock());
  virtual ~TVideoSource();
  TVideoSource(const TVideoSource&) = delete;
  TVideoSource& operator=(const TVideoSource&) = delete;

  // ---- Virtual operations ----
  virtual bool Open();
  virtual void Close();
  virtual void BeforeStop() {}
  virtual void Watchdog();
  virtual void LogMsg(const std::string& text, TCommonCamera* camera, TCameraLogAdvancedInfo kind);
  virtual void DoTimer() {}
  virtual void CameraStateChanged(TCommonCamera* camera);
  virtual uint8_t GetSourceKind() = 0;
  // The source record after the kind byte: the common part here, the kind's part
  // in the kinds. A short read raises text 23 (name) or "Stream I/O error".
  virtual void LoadFromStream(TStream& stream);
  virtual int32_t GetDriveMode() = 0;
  virtual int32_t GetInterval();
  // Round(capture interval x polling factor), halves to even.
  virtual int32_t GetPollInterval();
  virtual void SetInterval(int32_t ms);
  virtual int32_t GetThreadSleep() { return 100; }
  // The polling thread's wait until its next poll (at most a pass): a kind whose
  // camera streams spends it taking what arrives (true); false: the thread sleeps.
  virtual bool WaitBetweenPolls(int32_t /*ms*/) { return false; }
  virtual void CameraAction(TCommonCamera* camera, int32_t code);
  virtual int32_t GetErrorCount();
  virtual void SetErrorCount(int32_t count);
  virtual void Restart(TCommonCamera* camera);
  virtual void EnsureRecording(TCommonCamera* camera);
  virtual void LogForcedRecording(TCommonCamera* camera);
  virtual void Start();
  virtual void Stop(bool detach, int32_t mode, int32_t delayMs);
  virtual void PeriodicCheck() {}
  virtual bool IsActive();
  virtual bool IsConnected() { return IsActive(); }
  // The name, or text 27 when it is empty.
  virtual std::string GetName();
  virtual TCommonCamera* GetCamera(int index) = 0;
  virtual int GetCameraCount() = 0;
  virtual bool IsCameraActive(int32_t) { return IsActive(); }
  virtual int32_t GetCameraInterval(int32_t) { return GetInterval(); }
  virtual void SetCameraOptions(int32_t uix, const TCameraSettingsRec& record);
  virtual void GetCameraOptions(int32_t uix, TCameraStatusRec& record);
  // The camera's uix as 8 decimal digits.
  virtual std::string GetCameraText(TCommonCamera* camera);
  virtual void RemoveCamera(TCommonCamera*) {}
  // The common part of the source record (kind byte first).
  virtual void SaveToStream(TStream& stream);
  virtual void NotifySaveState(int32_t uix);
  virtual void SendCameraRequest(int32_t) {}
  virtual void SetPreviewWindow(HWND, const TRect&) {}
  virtual void SetTerminating();

  // ---- Other operations ----
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  TCriticalSection& GetLock() { return lock_; }

  // Owners call this before letting the source go: terminating, Stop(false, 0, 10000).
  void Free();

  // Each step takes the lock only to fetch the camera; fn runs outside it.
  void ForEachCamera(const std::function<void(TCommonCamera*)>& fn);
  TCommonCamera* FirstThatCamera(const std::function<bool(TCommonCamera*)>& fn);
  TCommonCamera* FindCameraByUix(int32_t uix);
  TCommonCamera* FindCameraByText(const std::string& text);
  bool HasRecordingCamera();
  bool AnyCameraWithFlag(uint8_t zones);
  void SaveCameraStates();
  void RestoreCameraStates();
  // Every camera gets connect state mode (1 cleared, 2 waiting delayMs, 3 stopped)
  // and its log line.
  void SetCameraConnectState(int32_t mode, int32_t delayMs);
  void PostStopRequest(int32_t mode);
  void SetReloadNow();
  bool GetReloadNow();
  // The clock time of the last frame event posted (0 before the first).
  int64_t GetLastFrameEventTime();
  // The cameras' frame callback.
  void FrameTimeEvent(TCommonCamera* camera, int32_t flag, TDateTime time);
  // The cameras' log callback; kind 3 also posts a stop request with mode 3.
  void LogCameraMessage(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind);
  void SetPollFactor(double factor);
  double GetPollFactor();
  void SetFatalCallback(TVideoSourceFatalCallback callback);
  void NotifyFatal();
  void SetStateCallback(TVideoSourceStateCallback callback);
  void SetTreeNode(void* node);
  void* GetTreeNode();
  // Main thread only.
  void PumpMessages();
  void CameraStartRecord(TCommonCamera* camera);

  // Hooks the source's callbacks (log, frame, state) into a camera the kind holds.
  void AttachCamera(TCommonCamera* camera);
  // Clears them again (a camera about to be freed, or cut off from a stuck poll).
  void DetachCamera(TCommonCamera* camera);

  void SetName(const std::string& name);
  std::string GetStoredName();
  // Position in the manager's list when added, as 8 digits.
  std::string GetNumberText();
  void SetNumberText(const std::string& text);
  TVideoSourceManager* GetManager() { return Manager(); }
  // The manager lets go of a source it removes or when it goes itself; a source
  // that lives on (a poll still running) then reports to no manager.
  void SetManager(TVideoSourceManager* manager) { manager_ = manager; }
  HWND GetWindowHandle() const;
  const Clock& GetClock() const { return clock_; }
  int64_t GetHeartbeat();
  // Written by the polling thread on each pass, and by a local source on each valid frame.
  void SetHeartbeat(int64_t ms);
  int64_t GetStartTime();
  bool IsTerminating();
  bool IsDetached();
  // How long Stop waits for the polling thread (10000 ms); tests shorten it.
  void SetThreadStopWaitMs(int32_t ms);

  // The poll of the IP and network-camera-server kinds: a success clears the error
  // count; a failure posts a stop request (mode 3 when more than 9 errors stand
  // counted and always3 is false, else 2), logs text for the camera with kind 3 and
  // counts the error. Returns the stop mode posted. With fatalAbove9 a failure above
  // 9 errors also calls the fatal-error callback.
  void PollSucceeded();
  int32_t PollFailed(TCommonCamera* camera, const std::string& text, bool alwaysRestart, bool fatalAbove9);
  // The restart rule of the kinds' PeriodicCheck: when the source is not active and
  // the camera waits in connect state 2 whose delay has passed: log text 36 for the
  // camera, Start, restore the saved camera states. True when it restarted.
  bool RestartWhenDue(TCommonCamera* camera);

 protected:
  // The drive state, for kinds that drive themselves (a local source).
  void SetRunning(bool running);
  bool GetRunning();
  // Starts and stops window timer 2.
  void StartWatchdog();
  void StopWatchdog();
  bool IsInDoTimer();
  void SetInDoTimer(bool value);
  // The poll's start under one lock: false when a poll runs already; else marks it
  // running and gives the poll factor.
  bool EnterDoTimer(double& pollFactor);
  // The poll's end under one lock: the new poll factor from the rule (reload-now
  // flag, every frame wanted, ms since the last frame event, interval), the error
  // count cleared after a success, the poll marked done; true when the source was
  // detached meanwhile.
  using TPollFactorRule = double (*)(bool reloadNow, bool everyFrameWanted, int64_t sinceFrameEventMs,
                                     int32_t intervalMs);
  bool LeaveDoTimer(TPollFactorRule rule, bool everyFrameWanted, bool succeeded);
  // Reports a change of the drive state: the manager (source changed), every
  // camera's state.
  void NotifyDriveChanged();
  // The log line of a handler error: " [name] VDS/WndProc: message" to the text log.
  void LogWndProcError(const std::string& message);

 private:
  class TVideoSourceThread;
  struct TWindowLink;
  intptr_t HandleMessage(TMessage& message);
  void HandleStopRequest(int32_t mode);
  void ThreadExecute(TThread& thread);
  void DeliverLog(TVDSLogMsg& msg, TCameraLogAdvancedInfo kind);
  void NotifyEveryCameraState();

  TCriticalSection lock_;
  TVideoSourceManager* Manager() const { return manager_.load(); }
  std::atomic<TVideoSourceManager*> manager_;
  const Clock& clock_;
  std::shared_ptr<TWindowLink> link_;
  std::unique_ptr<MessageTarget> window_;
  std::string name_;
  std::string numberText_;
  int32_t interval_ = kVdsDefaultInterval;
  double pollFactor_ = 1.0;
  bool timerRunning_ = false;
  bool running_ = false;
  std::shared_ptr<TThread> thread_;
  int64_t startTime_ = 0;
  int64_t heartbeat_ = 0;
  int32_t errorCount_ = 0;
  int64_t lastFrameEvent_ = 0;
  bool reloadNow_ = true;
  bool inDoTimer_ = false;
  bool stopInProgress_ = false;
  bool stopRequestInProgress_ = false;
  bool detached_ = false;
  bool terminating_ = false;
  bool watchdogRunning_ = false;
  int32_t threadStopWaitMs_ = kThreadStopTimeoutMs;
  std::vector<std::unique_ptr<TCommonCameraState>> savedStates_;
  TVideoSourceFatalCallback fatal_;
  TVideoSourceStateCallback stateCallback_;
  void* treeNode_ = nullptr;
};

using TVideoSourcePtr = std::shared_ptr<TVideoSource>;

}  // namespace vistrel
